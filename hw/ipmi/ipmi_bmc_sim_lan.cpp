// The simulated BMC's LAN channel: Get and Set LAN Configuration
// Parameters (the transport NetFn) and the checks of the "lan.*"
// properties.
#include <arpa/inet.h>
#include <glib.h>
#include <string.h>

#include "hw/ipmi/ipmi_bmc_sim.h"
#include "util/error.h"

namespace {

// Both handlers work on the LanConfig inside the BmcSimulator, where channel 0 switches them off.
// ipmi_sim_lan_realize fills its binary addresses from the text properties, and the guest then
// reads or overwrites them through the command table exported near the end. In a request the
// channel is in cmd[2], the parameter number in cmd[3] and the data from cmd[4] on. Changes live
// only in LanConfig, whose binary fields the saved-state description lists.
enum {
    LAN_PARAM_MAX = 17,
    // Same value as IPMI_CC_NO_DATA in the header: the meaning of 0x80 depends on the command that
    // returns it.
    IPMI_CC_PARAM_NOT_SUPPORTED = 0x80,
    IPMI_CC_PARAM_READ_ONLY = 0x82,
};

// The community string reported for parameter 16, zero-padded.
const char lan_community[18] = "public";

bool netmask_valid(const uint8_t *mask)
{
    // The cast keeps a first octet of 128 or more from being shifted into the sign bit of an int.
    uint32_t m = (uint32_t)mask[0] << 24 | mask[1] << 16 | mask[2] << 8 | mask[3];
    uint32_t host = ~m;
    return m != 0 && (host & (host + 1)) == 0;
}

void get_lan_config(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    LanConfig *lan = &ibs->lan;
    if (!lan->channel) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_CMD);
        return;
    }
    if (cmd_len < 6) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
        return;
    }
    rsp_add(rsp, 0x11);  // parameter revision
    // Answered before the channel is compared, so a revision request succeeds whatever channel it
    // names.
    if (cmd[2] & 0x80) {
        return;  // the revision only
    }
    if ((cmd[2] & 0xF) != lan->channel) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    static const uint8_t zero[6] = {};
    static const uint8_t auth_enables[5] = {1, 1, 1, 1, 1};
    static const uint8_t ipv4_header[3] = {0x40, 0x40, 0x10};
    switch (cmd[3]) {
    case 0:  // set in progress
        rsp_add(rsp, 0x00);
        break;
    case 1:  // authentication type support
        rsp_add(rsp, 0x01);
        break;
    case 2:  // authentication type enables
        rsp_add_bytes(rsp, auth_enables, sizeof(auth_enables));
        break;
    case 3:
        rsp_add_bytes(rsp, lan->ipaddr, 4);
        break;
    case 4:
        rsp_add(rsp, lan->ipsrc);
        break;
    case 5:
        rsp_add_bytes(rsp, lan->macaddr.a, 6);
        break;
    case 6:
        rsp_add_bytes(rsp, lan->netmask, 4);
        break;
    case 7:
        rsp_add_bytes(rsp, ipv4_header, sizeof(ipv4_header));
        break;
    case 12:
        rsp_add_bytes(rsp, lan->defgw_ipaddr, 4);
        break;
    case 13:
        rsp_add_bytes(rsp, lan->defgw_macaddr.a, 6);
        break;
    case 14:  // backup gateway
        rsp_add_bytes(rsp, zero, 4);
        break;
    case 15:
        rsp_add_bytes(rsp, zero, 6);
        break;
    case 16:
        // sizeof sends all 18 bytes, padding included, not just the text.
        rsp_add_bytes(rsp, (const uint8_t *)lan_community, sizeof(lan_community));
        break;
    case 17:  // number of alert destinations
        rsp_add(rsp, 0x00);
        break;
    default:  // 8 to 11, and beyond the last parameter
        rsp_set_cc(rsp, IPMI_CC_PARAM_NOT_SUPPORTED);
        break;
    }
}

// Stores one parameter. Success adds no data to the response, and a refused request leaves the
// configuration unchanged.
void set_lan_config(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    LanConfig *lan = &ibs->lan;
    if (!lan->channel) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_CMD);
        return;
    }
    if (cmd_len < 5) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
        return;
    }
    if ((cmd[2] & 0xF) != lan->channel) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    // The switch either returns or sets exactly one of these, and the copy below depends on that:
    // addr6 is used unchecked when addr4 is null.
    uint8_t *addr4 = NULL;
    uint8_t *addr6 = NULL;
    switch (cmd[3]) {
    case 3:
        addr4 = lan->ipaddr;
        break;
    case 6:
        addr4 = lan->netmask;
        break;
    case 12:
        addr4 = lan->defgw_ipaddr;
        break;
    case 4:
        // Same limit as realize puts on the property, so ipsrc stays within 0 to 4.
        if (cmd[4] > 4) {
            rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
            return;
        }
        lan->ipsrc = cmd[4];
        return;
    case 5:
        addr6 = lan->macaddr.a;
        break;
    case 13:
        addr6 = lan->defgw_macaddr.a;
        break;
    case 8:
    case 9:
    case 10:
    case 11:
        rsp_set_cc(rsp, IPMI_CC_PARAM_NOT_SUPPORTED);
        return;
    default:
        // What is left is readable but not settable, or out of range: 16 gives 0x82, 18 gives
        // 0x80.
        rsp_set_cc(rsp, cmd[3] > LAN_PARAM_MAX ? IPMI_CC_PARAM_NOT_SUPPORTED : IPMI_CC_PARAM_READ_ONLY);
        return;
    }
    if (addr4) {
        // Four leading bytes plus a 4-byte address; the 6-byte branch needs 10 for the same
        // reason. Extra bytes are ignored.
        if (cmd_len < 8) {
            rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
            return;
        }
        // The pointer tells the netmask from the other IPv4 parameters. The check comes before the
        // copy so that a bad mask never replaces the current one.
        if (addr4 == lan->netmask && !netmask_valid(cmd + 4)) {
            rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
            return;
        }
        memcpy(addr4, cmd + 4, 4);
    } else {
        if (cmd_len < 10) {
            rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
            return;
        }
        memcpy(addr6, cmd + 4, 6);
    }
}

bool parse_ip(const char *text, uint8_t *out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        return false;
    }
    memcpy(out, &a.s_addr, 4);
    return true;
}

// Indexed by command number; slot 0 keeps a null handler. The minimum lengths are 0 because the
// handlers check length themselves, after the channel test, so a short request with no channel
// configured gets 0xC1 rather than 0xC7.
struct TransportTable {
    CmdHandler h[3];
    constexpr TransportTable() : h{}
    {
        h[0x01] = {set_lan_config, 0};
        h[0x02] = {get_lan_config, 0};
    }
};
const TransportTable transport_table;

// The text properties are left out: they matter only at realize, while these bytes also carry what
// the guest has set since.
const SavedStateField vmstate_lan_fields[] = {
    vmstate_field("channel", offsetof(LanConfig, channel), 1, &vmstate_info_uint8),
    vmstate_field("ipaddr", offsetof(LanConfig, ipaddr), 4, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("ipsrc", offsetof(LanConfig, ipsrc), 1, &vmstate_info_uint8),
    vmstate_field("macaddr.a", offsetof(LanConfig, macaddr), 6, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("netmask", offsetof(LanConfig, netmask), 4, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("defgw_ipaddr", offsetof(LanConfig, defgw_ipaddr), 4, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("defgw_macaddr.a", offsetof(LanConfig, defgw_macaddr), 6, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

} // namespace

const SavedStateDescription vmstate_ipmi_sim_lan = {
    .name = "ipmi-bmc-sim-lan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_lan_fields,
};

// The extern declarations in the header give these constants external linkage; without them a
// namespace-scope const would be local to this file.
const CmdHandler *const ipmi_sim_transport_cmds = transport_table.h;
const unsigned int ipmi_sim_transport_cmd_count = G_N_ELEMENTS(transport_table.h);

// Stops at the first bad property, with errp set. A null string skips its parse and leaves the
// stored bytes as they were.
bool ipmi_sim_lan_realize(BmcSimulator *ibs, Error **errp)
{
    LanConfig *lan = &ibs->lan;
    if (lan->channel > 11) {
        error_setg(errp, "invalid LAN channel %d", lan->channel);
        return false;
    }
    if (lan->arg_ipaddr && !parse_ip(lan->arg_ipaddr, lan->ipaddr)) {
        error_setg(errp, "invalid ip address '%s'", lan->arg_ipaddr);
        return false;
    }
    if (lan->ipsrc > 4) {
        error_setg(errp, "invalid ip source %d", lan->ipsrc);
        return false;
    }
    // The mask is parsed straight into the configuration and then tested there, so the order of
    // the two conditions matters.
    if (lan->arg_netmask && (!parse_ip(lan->arg_netmask, lan->netmask) || !netmask_valid(lan->netmask))) {
        error_setg(errp, "invalid subnet mask '%s'", lan->arg_netmask);
        return false;
    }
    if (lan->arg_defgw_ipaddr && !parse_ip(lan->arg_defgw_ipaddr, lan->defgw_ipaddr)) {
        error_setg(errp, "invalid ip address '%s'", lan->arg_defgw_ipaddr);
        return false;
    }
    return true;
}
