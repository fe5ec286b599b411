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
#include "hw/ipmi/ipmi_bmc_sim.h"
#include "migration/vmstate.h"

namespace {

// Answers IPMI requests from handler tables inside the engine. ipmi_sim_handle_command checks a
// request, finds its handler by NetFn and command number, and delivers a response to the interface
// even when a check fails. The handlers share the BmcSimulator state: the message flags, the queue
// between send_msg and get_msg, and the watchdog. Changed flags reach the guest as attention,
// through ipmi_sim_update_atn or a direct set_atn. One timer drives the watchdog: commands only
// change its fields, and bmc_rearm, run after each command and each callback, sets the timer from
// them.
IPMIInterfaceClass *intf_class(BmcSimulator *ibs)
{
    return IPMI_INTERFACE_GET_CLASS(ibs->parent.intf);
}

// After a flags byte of 0, the four address bytes name this BMC for each of the management roles
// in the response.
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
    // Indexed by the low nibble of the request byte, whose numbering differs from IpmiHwOp:
    // control 3 picks IPMI_RESET_CHASSIS, which is 0 in the enum.
    static const IpmiHwOp ops[] = {IPMI_POWEROFF_CHASSIS, IPMI_POWERON_CHASSIS, IPMI_POWERCYCLE_CHASSIS,
                                   IPMI_RESET_CHASSIS, IPMI_PULSE_DIAG_IRQ, IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP};
    uint8_t op = cmd[2] & 0xF;
    if (op >= G_N_ELEMENTS(ops)) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    // The interface's result becomes the completion code, so one that uses ipmi_do_hw_op answers a
    // power cycle with 0xD5.
    rsp_set_cc(rsp, (uint8_t)k->do_hw_op(s, ops[op], 0));
}

void chassis_get_sys_restart_cause(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->restart_cause & 0xF);
    rsp_add(rsp, 0);
}

// Adds eleven data bytes, the manufacturer and product ids low byte first. The masks keep the two
// revision fields to their own bits, whatever the properties were set to.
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
    // The same value as at realize. Bits 0 and 1 are clear, so no attention interrupt is wanted
    // until the guest enables one again.
    ibs->bmc_global_enables = 0x08;
    k->set_irq_enable(s, 0);
    if (k->reset) {
        k->reset(s, true);
    }
}

// Unlike cold_reset, this keeps the global enables and the interface's interrupt setting; the
// false tells the interface that the reset is a warm one.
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
    // The minimum length of 4 in app_cmds guarantees that both bytes are there.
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
    // A null GUID counts as not configured, and the command is then answered as if it were
    // unknown.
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
    // Refused before anything is stored, so a bad request leaves the old enables in force.
    if (cmd[2] > 0x0F) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    ibs->bmc_global_enables = cmd[2];
    IPMIInterface *s = ibs->parent.intf;
    // Bit 0 also switches the interface's own interrupt enable, while
    // ipmi_sim_attention_irq_wanted reads the stored byte.
    IPMI_INTERFACE_GET_CLASS(s)->set_irq_enable(s, cmd[2] & 1);
}

void get_bmc_global_enables(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->bmc_global_enables);
}

void clr_msg_flags(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *)
{
    // A set bit in the request clears that flag: flags 0x09 with request 0x08 leave 0x01. Queued
    // messages stay readable, since get_msg goes by rcv_count.
    ibs->msg_flags &= (uint8_t)~cmd[2];
    ipmi_sim_update_atn(ibs);
}

void get_msg_flags(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->msg_flags);
}

void get_msg(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    if (ibs->rcv_count == 0) {
        rsp_set_cc(rsp, IPMI_CC_NO_DATA);
        return;
    }
    RcvMsg *m = &ibs->rcv_queue[ibs->rcv_head];
    rsp_add(rsp, 0);  // channel 0
    rsp_add_bytes(rsp, m->buf, m->len);
    ibs->rcv_head = (ibs->rcv_head + 1) % IPMI_RCV_QUEUE_MAX;
    // The flag drops only with the last message, so attention stays up while more are queued.
    if (--ibs->rcv_count == 0) {
        ibs->msg_flags &= (uint8_t)~IPMI_MSG_FLAG_RCV;
        ipmi_sim_update_atn(ibs);
    }
}

// Returns the negated sum, so that data followed by its checksum adds up to 0 modulo 256: for 0x40
// 0x18 the sum is 0x58 and the checksum 0xA8.
uint8_t ipmb_checksum(const uint8_t *data, unsigned int len, uint8_t csum)
{
    for (unsigned int i = 0; i < len; i++) {
        csum = (uint8_t)(csum + data[i]);
    }
    return (uint8_t)-csum;
}

// Send Message on the IPMB: only the controller at 0x40 answers, and only
// Get Device ID; its answer is queued for Get Message.
void send_msg(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    if (cmd[2] != 0) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    // The shortest request has NetFn, command and channel, then seven IPMB bytes: address, NetFn,
    // checksum, requester, sequence, command and checksum. The table asks for only 3 bytes, so a
    // wrong channel is reported before a wrong length.
    if (cmd_len < 10) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_LENGTH_INVALID);
        return;
    }
    if (cmd[3] != 0x40) {
        rsp_set_cc(rsp, 0x83);  // NAK on write
        return;
    }
    const uint8_t *m = cmd + 3;
    unsigned int mlen = cmd_len - 3;
    // One sum over the whole message covers both of its checksums. The requester must be 0x20 with
    // LUN 2. On a mismatch the command still reports success, but nothing is queued.
    if (ipmb_checksum(m, mlen, 0) != 0 || cmd[6] != 0x20 || (cmd[7] & 3) != 2) {
        return;  // nobody answers a corrupted or misaddressed message
    }
    if (ibs->rcv_count >= IPMI_RCV_QUEUE_MAX) {
        rsp_set_cc(rsp, IPMI_CC_OUT_OF_SPACE);
        return;
    }
    // The first free slot of the ring: the head plus the number queued, wrapped at the queue size.
    // The count was tested above, so no unread message is overwritten.
    RcvMsg *q = &ibs->rcv_queue[(ibs->rcv_head + ibs->rcv_count) % IPMI_RCV_QUEUE_MAX];
    uint8_t *b = q->buf;
    unsigned int n = 0;
    uint8_t netfn = m[1] >> 2;
    // The NetFn is made odd for a response, and the two LUNs change places. With m[1] 0x18 and
    // m[4] 0x06, b[0] is 0x1E, b[1] 0xE2 and b[3] 0x04.
    b[n++] = (uint8_t)(((netfn | 1) << 2) | (m[4] & 3));
    b[n] = ipmb_checksum(b, 1, 0);
    n++;
    b[n++] = 0x40;
    b[n++] = (uint8_t)(((m[4] >> 2) << 2) | (m[1] & 3));
    b[n++] = m[5];
    b[n++] = 0;
    if (netfn == 6 && m[5] == 0x01) {
        static const uint8_t devid[] = {0, 0, 0, 0, 0x51, 0, 0, 0, 0, 0, 0};
        memcpy(b + n, devid, sizeof(devid));
        n += sizeof(devid);
    } else {
        // Replaces the completion code of 0 stored just above; no data bytes follow it.
        b[5] = IPMI_CC_INVALID_CMD;
    }
    // b[0] and b[1] already cancel out, so this equals a checksum from b[2] on. A device id answer
    // is 6 + 11 + 1 = 18 bytes long.
    b[n] = ipmb_checksum(b, n, 0);
    n++;
    q->len = (uint8_t)n;
    ibs->rcv_count++;
    ibs->msg_flags |= IPMI_MSG_FLAG_RCV;
    intf_class(ibs)->set_atn(ibs->parent.intf, 1, ipmi_sim_attention_irq_wanted(ibs));
}

void read_evt_msg_buf(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    if (!(ibs->msg_flags & IPMI_EVT_BUF_FULL)) {
        rsp_set_cc(rsp, IPMI_CC_NO_DATA);
        return;
    }
    for (unsigned int i = 0; i < 16; i++) {
        rsp_add(rsp, ibs->evtbuf[i]);
    }
    // Reading frees the buffer: a second read gets no data until the flag is set again.
    ibs->msg_flags &= (uint8_t)~IPMI_EVT_BUF_FULL;
    ipmi_sim_update_atn(ibs);
}

// The watchdog.

bool wdt_pretimeout_configured(BmcSimulator *ibs)
{
    // Bits 4 to 6 of the action byte select the pre-timeout action, bits 0 to 2 the action at
    // expiry.
    return ((ibs->watchdog_action >> 4) & 7) != 0;
}

// Changes fields only; the bmc_rearm at the end of the command sets the timer. The timeout counts
// units of 100 ms and the pre-timeout whole seconds, so 600 with a pre-timeout of 10 puts the
// first expiry at 60 - 10 = 50 seconds, and wdt_pretimeout_action then adds the last 10.
void wdt_restart(BmcSimulator *ibs)
{
    if ((ibs->watchdog_action & 7) == 0) {
        ibs->watchdog_running = false;
        return;
    }
    ibs->watchdog_preaction_ran = false;
    int64_t timeout = (int64_t)ibs->watchdog_timeout * 100000000LL;
    if (wdt_pretimeout_configured(ibs)) {
        timeout -= (int64_t)ibs->watchdog_pretimeout * 1000000000LL;
    }
    ibs->watchdog_expiry = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + timeout;
    ibs->watchdog_running = true;
}

void bmc_rearm(BmcSimulator *ibs)
{
    // With no watchdog running the timer is set 60 seconds ahead, and that callback does nothing
    // but set the next one.
    int64_t when = ibs->watchdog_running ? ibs->watchdog_expiry
                                         : yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 60 * 1000000000LL;
    timer_mod_ns(&ibs->timer, when);
}

// The pre-timeout action, when one is configured and has not run yet;
// true when it ran.
bool wdt_pretimeout_action(BmcSimulator *ibs, IPMIInterface *s, bool log)
{
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    // The second expiry ends here, and the false sends ipmi_timeout on to wdt_expire.
    if (ibs->watchdog_preaction_ran) {
        return false;
    }
    switch ((ibs->watchdog_action >> 4) & 7) {
    case 2:  // NMI
        ibs->msg_flags |= IPMI_MSG_FLAG_WATCHDOG_PRETIMEOUT;
        k->do_hw_op(s, IPMI_SEND_NMI, 0);
        ipmi_sim_set_discrete_bit(ibs, 0, 8, 0xC8, 0x2F, 0xFF, log);
        break;
    case 3:  // messaging interrupt
        ibs->msg_flags |= IPMI_MSG_FLAG_WATCHDOG_PRETIMEOUT;
        k->set_atn(s, 1, ipmi_sim_attention_irq_wanted(ibs));
        ipmi_sim_set_discrete_bit(ibs, 0, 8, 0xC8, 0x3F, 0xFF, log);
        break;
    default:
        return false;
    }
    ibs->watchdog_preaction_ran = true;
    // Starts the second stage: watchdog_running stays true, and the timeout action follows after
    // the pre-timeout interval, counted from now.
    ibs->watchdog_expiry = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)ibs->watchdog_pretimeout * 1000000000LL;
    return true;
}

void wdt_expire(BmcSimulator *ibs, IPMIInterface *s, bool log)
{
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    static const struct {
        uint8_t bit;
        uint8_t evd1;
        int op;  // -1: none
    } actions[] = {
        {0, 0xC0, -1},
        {1, 0xC1, IPMI_RESET_CHASSIS},
        {2, 0xC2, IPMI_POWEROFF_CHASSIS},
        {2, 0xC3, IPMI_POWERCYCLE_CHASSIS},
    };
    // Stopped before the action runs, so the watchdog fires once and needs another
    // reset_watchdog_timer to run again.
    ibs->watchdog_running = false;
    uint8_t use = ibs->watchdog_use & 7;
    // One bit for each timer use, so use 4 sets 0x10. It stays until set_watchdog_timer is told to
    // clear it.
    ibs->watchdog_expired |= (uint8_t)(1u << use);
    uint8_t action = ibs->watchdog_action & 7;
    // The field has three bits but the table four rows: values 4 to 7 are recorded as expired and
    // carry no action.
    if (action >= G_N_ELEMENTS(actions)) {
        return;
    }
    ipmi_sim_set_discrete_bit(ibs, 0, actions[action].bit, actions[action].evd1, use & 0x0F, 0xFF, log);
    if (actions[action].op >= 0) {
        k->do_hw_op(s, (IpmiHwOp)actions[action].op, 0);
    }
}

void ipmi_timeout(void *opaque)
{
    BmcSimulator *ibs = (BmcSimulator *)opaque;
    IPMIInterface *s = ibs->parent.intf;
    // The clock is not compared: bmc_rearm sets the timer to watchdog_expiry while the watchdog
    // runs, so being called means that it is due.
    if (ibs->watchdog_running && s) {
        // Bit 7 of the use byte asks for no logging.
        bool log = !(ibs->watchdog_use & 0x80);
        if (!wdt_pretimeout_action(ibs, s, log)) {
            wdt_expire(ibs, s, log);
        }
    }
    bmc_rearm(ibs);
}

void reset_watchdog_timer(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    // Until a set_watchdog_timer has succeeded there are no values to run with.
    if (!ibs->watchdog_initialized) {
        rsp_set_cc(rsp, 0x80);
        return;
    }
    wdt_restart(ibs);
}

void set_watchdog_timer(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    IPMIInterface *s = ibs->parent.intf;
    IPMIInterfaceClass *k = IPMI_INTERFACE_GET_CLASS(s);
    uint8_t use = cmd[2] & 7;
    if (use == 0 || use > 5) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    uint8_t cc = 0;
    // The action is probed with checkonly set, so one that the interface cannot perform is refused
    // now and not at expiry. Nothing is stored until the checks have passed, and a refused request
    // leaves the old watchdog as it was.
    switch (cmd[3] & 7) {
    case 0:
        break;
    case 1:
        cc = (uint8_t)k->do_hw_op(s, IPMI_RESET_CHASSIS, 1);
        break;
    case 2:
        cc = (uint8_t)k->do_hw_op(s, IPMI_POWEROFF_CHASSIS, 1);
        break;
    case 3:
        cc = (uint8_t)k->do_hw_op(s, IPMI_POWERCYCLE_CHASSIS, 1);
        break;
    default:
        cc = IPMI_CC_INVALID_DATA_FIELD;
        break;
    }
    if (cc == 0) {
        // Action 3 raises attention and needs no probe of the machine; values 1 and 4 to 7 are
        // refused.
        switch ((cmd[3] >> 4) & 7) {
        case 0:
        case 3:
            break;
        case 2:
            if (k->do_hw_op(s, IPMI_SEND_NMI, 1) != 0) {
                cc = IPMI_CC_INVALID_DATA_FIELD;
            }
            break;
        default:
            cc = IPMI_CC_INVALID_DATA_FIELD;
            break;
        }
    }
    if (cc != 0) {
        rsp_set_cc(rsp, cc);
        return;
    }
    ibs->watchdog_initialized = true;
    // The mask keeps the use along with bits 6 and 7, the requests not to stop and not to log;
    // 0x77 below keeps both action fields.
    ibs->watchdog_use = cmd[2] & 0xC7;
    ibs->watchdog_action = cmd[3] & 0x77;
    ibs->watchdog_pretimeout = cmd[4];
    ibs->watchdog_expired &= (uint8_t)~cmd[5];
    ibs->watchdog_timeout = (uint16_t)(cmd[6] | (cmd[7] << 8));
    // Bit 6 lets a running watchdog go on with the new values, counted from now. Otherwise it
    // stops, and reset_watchdog_timer has to start it.
    if (ibs->watchdog_running && (cmd[2] & 0x40)) {
        wdt_restart(ibs);
    } else {
        ibs->watchdog_running = false;
    }
}

void get_watchdog_timer(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, ibs->watchdog_use);
    rsp_add(rsp, ibs->watchdog_action);
    rsp_add(rsp, ibs->watchdog_pretimeout);
    rsp_add(rsp, ibs->watchdog_expired);
    rsp_add(rsp, ibs->watchdog_timeout & 0xFF);
    rsp_add(rsp, ibs->watchdog_timeout >> 8);
    if (ibs->watchdog_running) {
        int64_t left = ibs->watchdog_expiry - yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        // Converts nanoseconds to units of 100 ms, rounded to the nearest: 1.26 seconds left gives
        // 1310000000 / 100000000 = 13.
        int64_t count = (left + 50000000) / 100000000;
        // The expiry can already have passed when its callback has not run yet.
        if (count < 0) {
            count = 0;
        }
        rsp_add(rsp, (uint8_t)(count & 0xFF));
        rsp_add(rsp, (uint8_t)((count >> 8) & 0xFF));
    } else {
        rsp_add(rsp, 0);
        rsp_add(rsp, 0);
    }
}

void get_channel_access(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    uint8_t ch = cmd[2] & 0xF;
    // A lan.channel of 0 means that there is no LAN channel, which leaves 0 and 0xF as the valid
    // ones.
    if (ch != 0 && ch != 0xF && !(ibs->lan.channel && ch == ibs->lan.channel)) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    rsp_add(rsp, 0x3A);
    rsp_add(rsp, 0x04);
}

void get_channel_info(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    IPMIInterface *s = ibs->parent.intf;
    // Zeroed, so interrupt fields that the interface leaves alone read as IPMI_NO_IRQ.
    IPMIFirmwareDescription info = {};
    intf_class(ibs)->get_fwinfo(s, &info);
    uint8_t ch = cmd[2] & 0xF;
    // 0xE asks about the channel that carries the request, which here is the system interface,
    // 0xF.
    if (ch == 0xE) {
        ch = 0xF;
    }
    rsp_add(rsp, ch);
    static const uint8_t vendor[] = {0xF2, 0x1B, 0x00};  // 7154, low byte first
    if (ch == 0) {
        rsp_add(rsp, 0x01);
        rsp_add(rsp, 0x01);
        rsp_add(rsp, 0x00);
        for (uint8_t v : vendor) {
            rsp_add(rsp, v);
        }
        rsp_add(rsp, 0);
        rsp_add(rsp, 0);
    } else if (ibs->lan.channel && ch == ibs->lan.channel) {
        rsp_add(rsp, 0x04);  // 802.3 LAN
        rsp_add(rsp, 0x01);
        rsp_add(rsp, 0x00);
        for (uint8_t v : vendor) {
            rsp_add(rsp, v);
        }
        rsp_add(rsp, 0);
        rsp_add(rsp, 0);
    } else if (ch == 0xF) {
        rsp_add(rsp, 0x0C);
        rsp_add(rsp, info.channel_protocol);
        rsp_add(rsp, 0x00);
        for (uint8_t v : vendor) {
            rsp_add(rsp, v);
        }
        // 0xFF stands for no interrupt. ISA lines go by their number and PCI ones count from 0x10,
        // so ISA 5 gives 5 and PCI 5 gives 0x15.
        uint8_t irq = 0xFF;
        if (info.interrupt_source == IPMI_ISA_IRQ) {
            irq = (uint8_t)info.interrupt_number;
        } else if (info.interrupt_source == IPMI_PCI_IRQ) {
            irq = (uint8_t)(0x10 + info.interrupt_number);
        }
        rsp_add(rsp, irq);
        rsp_add(rsp, irq);
    } else {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
    }
}

// Indexed by command number. Slots not assigned keep a null handler, which ipmi_sim_handle_command
// answers as an invalid command. The second value is the shortest request accepted, NetFn and
// command bytes included: 3 promises the handler cmd[2], and 0 asks for nothing more.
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
    // One slot more than the highest command, 0x42; a higher command number needs a larger array.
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
        h[0x22] = {reset_watchdog_timer, 0};
        // 8 bytes reach up to cmd[7], the high byte of the timeout.
        h[0x24] = {set_watchdog_timer, 8};
        h[0x25] = {get_watchdog_timer, 0};
        h[0x33] = {get_msg, 0};
        h[0x34] = {send_msg, 3};
        h[0x35] = {read_evt_msg_buf, 0};
        h[0x41] = {get_channel_access, 4};
        h[0x42] = {get_channel_info, 3};
    }
};
const AppTable app_cmds;

struct NetfnTable {
    unsigned int count;
    const CmdHandler *handlers;
};

// Only request NetFns, which are even, have a table; the caller turns odd ones away. The tables
// differ in length, so each goes with its count.
const NetfnTable *netfn_table(uint8_t netfn)
{
    static const NetfnTable chassis = {G_N_ELEMENTS(chassis_cmds.h), chassis_cmds.h};
    static const NetfnTable app = {G_N_ELEMENTS(app_cmds.h), app_cmds.h};
    static const NetfnTable sensor = {ipmi_sim_sensor_cmd_count, ipmi_sim_sensor_cmds};
    static const NetfnTable storage = {ipmi_sim_storage_cmd_count, ipmi_sim_storage_cmds};
    static const NetfnTable transport = {ipmi_sim_transport_cmd_count, ipmi_sim_transport_cmds};
    switch (netfn) {
    case 0x00:
        return &chassis;
    case 0x04:
        return &sensor;
    case 0x06:
        return &app;
    case 0x0A:
        return &storage;
    case 0x0C:
        return &transport;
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
    // The length starts at 3 for NetFn, command and a completion code of 0, so a handler that adds
    // nothing reports success. Request 0x18 0x01 comes back as 0x1C 0x01 0x00 plus the eleven
    // bytes of get_device_id, 14 in all.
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
    // The low two bits are the LUN, and only LUN 0 is served.
    if ((cmd[0] & 0x03) != 0) {
        rsp_set_cc(&rsp, IPMI_CC_COMMAND_INVALID_FOR_LUN);
        goto out;
    }
    {
        const uint8_t netfn = cmd[0] >> 2;
        const NetfnTable *t = (netfn & 1) ? NULL : netfn_table(netfn);
        // The count has to be tested before the slot is read, since the command number comes from
        // the guest and may lie beyond the table.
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
    // Comes after the handler, so that a changed watchdog is taken into account. Refused requests
    // pass here too.
    bmc_rearm(ibs);
}

void ipmi_sim_realize(DeviceState *dev, Error **errp)
{
    BmcSimulator *ibs = IPMI_BMC_SIMULATOR(dev);
    // Done first, so that a failure returns before the stores and the timer are set up.
    if (!ipmi_sim_lan_realize(ibs, errp)) {
        return;
    }
    ibs->rcv_head = 0;
    ibs->rcv_count = 0;
    ibs->bmc_global_enables = 0x08;
    ibs->restart_cause = 0;
    ipmi_sim_init_stores(ibs);
    ibs->acpi_power_state[0] = 0;
    ibs->acpi_power_state[1] = 0;
    // Not armed yet: the first command does that through bmc_rearm, or ipmi_sim_post_load when a
    // running watchdog is loaded.
    timer_init_ns(&ibs->timer, YAVO_CLOCK_VIRTUAL, ipmi_timeout, ibs);
}

void ipmi_sim_unrealize(DeviceState *dev)
{
    BmcSimulator *ibs = IPMI_BMC_SIMULATOR(dev);
    timer_del(&ibs->timer);
    timer_deinit(&ibs->timer);
    ipmi_sim_free_stores(ibs);
}

int ipmi_sim_post_load(void *opaque, int)
{
    BmcSimulator *ibs = (BmcSimulator *)opaque;
    // A saved expiry far in the past or future only moves the next
    // callback; the timer is re-armed from it.
    if (ibs->watchdog_running) {
        bmc_rearm(ibs);
    }
    return 0;
}

// The LAN record, present from version 2.
constexpr SavedStateField lan_field()
{
    SavedStateField f = vmstate_nested("lan", offsetof(BmcSimulator, lan), sizeof(LanConfig), &vmstate_ipmi_sim_lan);
    // A version 1 stream, still accepted by minimum_version_id, has no such record.
    f.version_id = 2;
    return f;
}

// The size is in bytes and has to agree with both the member and the info, as 2 does with
// vmstate_info_uint16.
#define BMC_FIELD(name, field, size, info) vmstate_field(name, offsetof(BmcSimulator, field), size, &info)
const SavedStateField vmstate_ipmi_sim_fields[] = {
    BMC_FIELD("bmc_global_enables", bmc_global_enables, 1, vmstate_info_uint8),
    BMC_FIELD("msg_flags", msg_flags, 1, vmstate_info_uint8),
    BMC_FIELD("watchdog_initialized", watchdog_initialized, 1, vmstate_info_bool),
    BMC_FIELD("watchdog_use", watchdog_use, 1, vmstate_info_uint8),
    BMC_FIELD("watchdog_action", watchdog_action, 1, vmstate_info_uint8),
    BMC_FIELD("watchdog_pretimeout", watchdog_pretimeout, 1, vmstate_info_uint8),
    BMC_FIELD("watchdog_expired", watchdog_expired, 1, vmstate_info_uint8),
    BMC_FIELD("watchdog_timeout", watchdog_timeout, 2, vmstate_info_uint16),
    BMC_FIELD("watchdog_running", watchdog_running, 1, vmstate_info_bool),
    BMC_FIELD("watchdog_preaction_ran", watchdog_preaction_ran, 1, vmstate_info_bool),
    BMC_FIELD("watchdog_expiry", watchdog_expiry, 8, vmstate_info_int64),
    vmstate_field("evtbuf", offsetof(BmcSimulator, evtbuf), 16, &vmstate_info_buffer, VMS_BYTES),
    BMC_FIELD("sensors[0].status", sensors[0].status, 1, vmstate_info_uint8),
    BMC_FIELD("sensors[0].reading", sensors[0].reading, 1, vmstate_info_uint8),
    BMC_FIELD("sensors[0].states", sensors[0].states, 2, vmstate_info_uint16),
    BMC_FIELD("sensors[0].assert_states", sensors[0].assert_states, 2, vmstate_info_uint16),
    BMC_FIELD("sensors[0].deassert_states", sensors[0].deassert_states, 2, vmstate_info_uint16),
    BMC_FIELD("sensors[0].assert_enable", sensors[0].assert_enable, 2, vmstate_info_uint16),
    lan_field(),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipmi_sim = {
    .name = TYPE_IPMI_BMC_SIMULATOR,
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = ipmi_sim_post_load,
    .fields = vmstate_ipmi_sim_fields,
};

const DeviceProperty ipmi_sim_properties[] = {
    DEFINE_PROP_UINT8("device_id", BmcSimulator, device_id, 0x20),
    DEFINE_PROP_UINT8("ipmi_version", BmcSimulator, ipmi_version, 0x02),
    DEFINE_PROP_UINT8("device_rev", BmcSimulator, device_rev, 0),
    DEFINE_PROP_UINT8("fwrev1", BmcSimulator, fwrev1, 0),
    DEFINE_PROP_UINT8("fwrev2", BmcSimulator, fwrev2, 0),
    DEFINE_PROP_UINT32("mfg_id", BmcSimulator, mfg_id, 0),
    DEFINE_PROP_UINT16("product_id", BmcSimulator, product_id, 0),
    DEFINE_PROP("guid", BmcSimulator, guid, ydev_prop_uuid, YavoUUID),
    DEFINE_PROP_UINT16("fruareasize", BmcSimulator, fru.area_size, 1024),
    DEFINE_PROP_STRING("frudatafile", BmcSimulator, fru.filename),
    DEFINE_PROP_STRING("sdrfile", BmcSimulator, sdr_filename),
    DEFINE_PROP_UINT8("lan.channel", BmcSimulator, lan.channel, 0),
    DEFINE_PROP_STRING("lan.ipaddr", BmcSimulator, lan.arg_ipaddr),
    DEFINE_PROP_UINT8("lan.ipsrc", BmcSimulator, lan.ipsrc, 0),
    DEFINE_PROP_MACADDR("lan.macaddr", BmcSimulator, lan.macaddr),
    DEFINE_PROP_STRING("lan.netmask", BmcSimulator, lan.arg_netmask),
    DEFINE_PROP_STRING("lan.defgw_ipaddr", BmcSimulator, lan.arg_defgw_ipaddr),
    DEFINE_PROP_MACADDR("lan.defgw_macaddr", BmcSimulator, lan.defgw_macaddr),
};

void ipmi_sim_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIBmcClass *bk = IPMI_BMC_CLASS(oc);
    dc->hotpluggable = false;
    dc->realize = ipmi_sim_realize;
    dc->unrealize = ipmi_sim_unrealize;
    dc->vmsd = &vmstate_ipmi_sim;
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

// A byte that does not fit is dropped and the response becomes an error, so handlers need not
// check for room.
void rsp_add(RspBuf *rsp, uint8_t byte)
{
    if (rsp->len >= sizeof(rsp->buffer)) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_TRUNCATED);
        return;
    }
    rsp->buffer[rsp->len++] = byte;
}

// Copies all n bytes or none: when they do not fit, only the completion code changes.
void rsp_add_bytes(RspBuf *rsp, const uint8_t *bytes, unsigned int n)
{
    if (rsp->len + n >= sizeof(rsp->buffer)) {
        rsp_set_cc(rsp, IPMI_CC_REQUEST_DATA_TRUNCATED);
        return;
    }
    memcpy(rsp->buffer + rsp->len, bytes, n);
    rsp->len += n;
}

// Decides about the interrupt, not about attention itself. Enable bit 0 covers the receive queue
// and the watchdog pre-timeout, bit 1 the event buffer; with the initial 0x08 no flag leads to an
// interrupt.
bool ipmi_sim_attention_irq_wanted(BmcSimulator *ibs)
{
    return ((ibs->bmc_global_enables & 1) && (ibs->msg_flags & (IPMI_MSG_FLAG_RCV | IPMI_MSG_FLAG_WATCHDOG_PRETIMEOUT))) ||
           ((ibs->bmc_global_enables & 2) && (ibs->msg_flags & IPMI_EVT_BUF_FULL));
}

void ipmi_sim_update_atn(BmcSimulator *ibs)
{
    IPMIInterface *s = ibs->parent.intf;
    if (!s) {
        return;
    }
    // Attention is worked out afresh from the three flags, so clearing one cause leaves it up
    // while another remains.
    bool pending = ibs->msg_flags & (IPMI_MSG_FLAG_RCV | IPMI_EVT_BUF_FULL | IPMI_MSG_FLAG_WATCHDOG_PRETIMEOUT);
    IPMI_INTERFACE_GET_CLASS(s)->set_atn(s, pending, ipmi_sim_attention_irq_wanted(ibs));
}

type_init(ipmi_sim_register_types)
