// "ipmi-bmc-sim": a BMC simulated inside the engine. It answers the
// chassis commands and the application commands of device identity,
// resets, ACPI power state, GUID, global enables and the message flags;
// everything else is answered "invalid command" (0xC1).
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/ipmi/ipmi.h"
#include "util/error.h"
#include "util/module.h"
#include "util/uuid.h"

#define TYPE_IPMI_BMC_SIMULATOR "ipmi-bmc-sim"

namespace {

enum {
    IPMI_CC_INVALID_CMD = 0xC1,
    IPMI_CC_COMMAND_INVALID_FOR_LUN = 0xC2,
    IPMI_CC_REQUEST_DATA_TRUNCATED = 0xC6,
    IPMI_CC_REQUEST_DATA_LENGTH_INVALID = 0xC7,
    IPMI_CC_INVALID_DATA_FIELD = 0xCC,
    IPMI_CC_CANNOT_RETURN_REQ_NUM_BYTES = 0xCA,
    IPMI_CC_COMMAND_NOT_SUPPORTED = 0xD5,
    IPMI_CC_NO_DATA = 0x80,
};

struct BmcSimulator {
    IPMIBmc parent;
    uint8_t bmc_global_enables;
    uint8_t msg_flags;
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
};

#define IPMI_BMC_SIMULATOR(obj) OBJECT_CHECK(BmcSimulator, (obj), TYPE_IPMI_BMC_SIMULATOR)

struct RspBuf {
    uint8_t buffer[MAX_IPMI_MSG_SIZE];
    unsigned int len;
};

void rsp_set_cc(RspBuf *rsp, uint8_t cc)
{
    rsp->buffer[2] = cc;
}

void rsp_add(RspBuf *rsp, uint8_t byte)
{
    if (rsp->len >= sizeof(rsp->buffer)) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_TRUNCATED);
        return;
    }
    rsp->buffer[rsp->len++] = byte;
}

typedef void (*IpmiCmdHandler)(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp);

struct CmdHandler {
    IpmiCmdHandler handler;
    unsigned int min_len;
};

// Attention to the interface when messages or events wait.
void bmc_update_atn(BmcSimulator *ibs)
{
    IPMIInterface *s = ibs->parent.intf;
    if (!s) {
        return;
    }
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    bool attn = ibs->msg_flags != 0;
    int irq = (ibs->msg_flags & 1 && ibs->bmc_global_enables & 1) ||
              (ibs->msg_flags & 2 && ibs->bmc_global_enables & 2);
    k->set_atn(s, attn, irq);
}

void chassis_capabilities(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, 0);
    for (int i = 0; i < 4; i++) {
        rsp_add(rsp, ibs->parent.slave_addr);
    }
}

void chassis_status(BmcSimulator *, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, 0x61);
    rsp_add(rsp, 0);
    rsp_add(rsp, 0);
}

void chassis_control(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    IPMIInterface *s = ibs->parent.intf;
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    static const IpmiHwOp ops[] = {IPMI_POWEROFF_CHASSIS, IPMI_POWERON_CHASSIS, IPMI_POWERCYCLE_CHASSIS,
                                   IPMI_RESET_CHASSIS, IPMI_PULSE_DIAG_IRQ, IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP};
    uint8_t op = cmd[2] & 0xF;
    if (op >= G_N_ELEMENTS(ops)) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    rsp_set_cc(rsp, (uint8_t)k->do_hw_op(s, ops[op], 0));
}

void chassis_get_sys_restart_cause(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->restart_cause & 0xF);
    rsp_add(rsp, 0);
}

void get_device_id(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->device_id);
    rsp_add(rsp, ibs->device_rev & 0xF);
    rsp_add(rsp, ibs->fwrev1 & 0x7F);
    rsp_add(rsp, ibs->fwrev2);
    rsp_add(rsp, ibs->ipmi_version);
    rsp_add(rsp, 0x07);  // sensor, SDR repository and SEL device
    rsp_add(rsp, ibs->mfg_id & 0xFF);
    rsp_add(rsp, (ibs->mfg_id >> 8) & 0xFF);
    rsp_add(rsp, (ibs->mfg_id >> 16) & 0xFF);
    rsp_add(rsp, ibs->product_id & 0xFF);
    rsp_add(rsp, ibs->product_id >> 8);
}

void cold_reset(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *)
{
    IPMIInterface *s = ibs->parent.intf;
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    ibs->bmc_global_enables = 0x08;
    k->set_irq_enable(s, 0);
    if (k->reset) {
        k->reset(s, true);
    }
}

void warm_reset(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *)
{
    IPMIInterface *s = ibs->parent.intf;
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    if (k->reset) {
        k->reset(s, false);
    }
}

void set_acpi_power_state(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *)
{
    ibs->acpi_power_state[0] = cmd[2];
    ibs->acpi_power_state[1] = cmd[3];
}

void get_acpi_power_state(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->acpi_power_state[0]);
    rsp_add(rsp, ibs->acpi_power_state[1]);
}

void get_device_guid(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    if (yavo_uuid_is_null(&ibs->guid)) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_CMD);
        return;
    }
    for (unsigned i = 0; i < 16; i++) {
        rsp_add(rsp, ibs->guid.data[i]);
    }
}

void set_bmc_global_enables(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    if (cmd[2] > 0x0F) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    ibs->bmc_global_enables = cmd[2];
    IPMIInterface *s = ibs->parent.intf;
    IPMI_INTERFACE_GET_CLASS(s)->set_irq_enable(s, cmd[2] & 1);
}

void get_bmc_global_enables(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->bmc_global_enables);
}

void clr_msg_flags(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *)
{
    ibs->msg_flags &= (uint8_t)~cmd[2];
    bmc_update_atn(ibs);
}

void get_msg_flags(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->msg_flags);
}

// No message and no event is ever queued in this simulator yet.
void get_msg(BmcSimulator *, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_set_cc(rsp, IPMI_CC_NO_DATA);
}

void read_evt_msg_buf(BmcSimulator *, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_set_cc(rsp, IPMI_CC_NO_DATA);
}

struct ChassisTable {
    CmdHandler h[10];
    constexpr ChassisTable() : h{}
    {
        h[0x00] = {chassis_capabilities, 0};
        h[0x01] = {chassis_status, 0};
        h[0x02] = {chassis_control, 3};
        h[0x09] = {chassis_get_sys_restart_cause, 0};
    }
};
const ChassisTable chassis_cmds;

struct AppTable {
    CmdHandler h[0x43];
    constexpr AppTable() : h{}
    {
        h[0x01] = {get_device_id, 0};
        h[0x02] = {cold_reset, 0};
        h[0x03] = {warm_reset, 0};
        h[0x06] = {set_acpi_power_state, 4};
        h[0x07] = {get_acpi_power_state, 0};
        h[0x08] = {get_device_guid, 0};
        h[0x2E] = {set_bmc_global_enables, 3};
        h[0x2F] = {get_bmc_global_enables, 0};
        h[0x30] = {clr_msg_flags, 3};
        h[0x31] = {get_msg_flags, 0};
        h[0x33] = {get_msg, 0};
        h[0x35] = {read_evt_msg_buf, 0};
    }
};
const AppTable app_cmds;

struct NetfnTable {
    unsigned int count;
    const CmdHandler *handlers;
};

const NetfnTable *netfn_table(uint8_t netfn)
{
    static const NetfnTable chassis = {G_N_ELEMENTS(chassis_cmds.h), chassis_cmds.h};
    static const NetfnTable app = {G_N_ELEMENTS(app_cmds.h), app_cmds.h};
    switch (netfn) {
    case 0x00:
        return &chassis;
    case 0x06:
        return &app;
    default:
        return NULL;
    }
}

void ipmi_sim_handle_command(IPMIBmc *b, uint8_t *cmd, unsigned int cmd_len, unsigned int max_cmd_len,
                             uint8_t msg_id)
{
    BmcSimulator *ibs = IPMI_BMC_SIMULATOR(b);
    IPMIInterface *s = ibs->parent.intf;
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    RspBuf rsp = {{0}, 3};

    if (cmd_len >= 2) {
        rsp.buffer[0] = (uint8_t)(cmd[0] | 0x04);
        rsp.buffer[1] = cmd[1];
    } else if (cmd_len == 1) {
        rsp.buffer[0] = (uint8_t)(cmd[0] | 0x04);
    }
    if (cmd_len < 2) {
        rsp_set_cc(&rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
        goto out;
    }
    if (cmd_len > max_cmd_len) {
        rsp_set_cc(&rsp, IPMI_CC_REQUEST_DATA_TRUNCATED);
        goto out;
    }
    if ((cmd[0] & 0x03) != 0) {
        rsp_set_cc(&rsp, IPMI_CC_COMMAND_INVALID_FOR_LUN);
        goto out;
    }
    {
        const uint8_t netfn = cmd[0] >> 2;
        const NetfnTable *t = (netfn & 1) ? NULL : netfn_table(netfn);
        if (!t || cmd[1] >= t->count || !t->handlers[cmd[1]].handler) {
            rsp_set_cc(&rsp, IPMI_CC_INVALID_CMD);
            goto out;
        }
        const CmdHandler *h = &t->handlers[cmd[1]];
        if (cmd_len < h->min_len) {
            rsp_set_cc(&rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
            goto out;
        }
        h->handler(ibs, cmd, cmd_len, &rsp);
    }
out:
    k->handle_rsp(s, msg_id, rsp.buffer, rsp.len);
}

void ipmi_sim_realize(DeviceState *dev, Error **)
{
    BmcSimulator *ibs = IPMI_BMC_SIMULATOR(dev);
    ibs->bmc_global_enables = 0x08;
    ibs->restart_cause = 0;
}

const DeviceProperty ipmi_sim_properties[] = {
    DEFINE_PROP_UINT8("device_id", BmcSimulator, device_id, 0x20),
    DEFINE_PROP_UINT8("ipmi_version", BmcSimulator, ipmi_version, 0x02),
    DEFINE_PROP_UINT8("device_rev", BmcSimulator, device_rev, 0),
    DEFINE_PROP_UINT8("fwrev1", BmcSimulator, fwrev1, 0),
    DEFINE_PROP_UINT8("fwrev2", BmcSimulator, fwrev2, 0),
    DEFINE_PROP_UINT32("mfg_id", BmcSimulator, mfg_id, 0),
    DEFINE_PROP_UINT16("product_id", BmcSimulator, product_id, 0),
    DEFINE_PROP("guid", BmcSimulator, guid, ydev_prop_uuid, YavoUUID),
};

void ipmi_sim_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIBmcClass *bk = IPMI_BMC_CLASS(oc);
    dc->hotpluggable = false;
    dc->realize = ipmi_sim_realize;
    dc->user_creatable = true;
    device_class_set_props(dc, ipmi_sim_properties);
    bk->handle_command = ipmi_sim_handle_command;
}

void ipmi_sim_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_IPMI_BMC_SIMULATOR,
        .parent = TYPE_IPMI_BMC,
        .instance_size = sizeof(BmcSimulator),
        .class_init = ipmi_sim_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(ipmi_sim_register_types)
