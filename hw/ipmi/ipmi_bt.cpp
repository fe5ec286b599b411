// The BT registers and state machine: whole requests are written through
// the data window, H2B_ATN hands them to the BMC, the response is read
// back through the same window after B2H_ATN.
#include "hw/ipmi/ipmi_bt.h"

#include <string.h>

#include "util/log.h"

enum {
    BT_CLR_WR_PTR = 1 << 0,
    BT_CLR_RD_PTR = 1 << 1,
    BT_H2B_ATN = 1 << 2,
    BT_B2H_ATN = 1 << 3,
    BT_SMS_ATN = 1 << 4,
    BT_H_BUSY = 1 << 6,
    BT_B_BUSY = 1 << 7,
    BT_B2H_IRQ_EN = 1 << 0,
    BT_B2H_IRQ = 1 << 1,
};

static IPMIBT *bt_of(IPMIInterface *ii)
{
    return (IPMIBT *)IPMI_INTERFACE_GET_CLASS(ii)->get_backend_data(ii);
}

static void bt_raise(IPMIBT *ib)
{
    ipmi_si_port_raise(&ib->port, ib->irqs_enabled);
}

static void bt_lower(IPMIBT *ib)
{
    ipmi_si_port_lower(&ib->port);
}

// A response is ready: B_BUSY off, B2H_ATN on, and the interrupt.
static void bt_response_ready(IPMIBT *ib)
{
    ib->control_reg &= (uint8_t)~BT_B_BUSY;
    ib->control_reg |= BT_B2H_ATN;
    if ((ib->mask_reg & BT_B2H_IRQ_EN) && !(ib->mask_reg & BT_B2H_IRQ)) {
        ib->mask_reg |= BT_B2H_IRQ;
        bt_raise(ib);
    }
}

static void ipmi_bt_handle_event(IPMIInterface *ii)
{
    IPMIBT *ib = bt_of(ii);
    if (ib->inlen < 4) {
        return;
    }
    if (ib->inmsg[0] != ib->inlen - 1) {
        // Length byte and bytes written disagree: drop the request.
        ib->control_reg |= BT_B_BUSY;
        ib->inlen = 0;
        return;
    }
    if (ib->inmsg[1] == (0x06 << 2) && ib->inmsg[3] == 0x36) {
        // Get BT Interface Capabilities, answered here.
        static const uint8_t caps[] = {1, 0xFF, 0xFF, 10, 0};
        ib->outmsg[0] = 9;
        ib->outmsg[1] = (uint8_t)(ib->inmsg[1] | 0x04);
        ib->outmsg[2] = ib->inmsg[2];
        ib->outmsg[3] = 0x36;
        ib->outmsg[4] = 0;
        memcpy(ib->outmsg + 5, caps, sizeof(caps));
        ib->outlen = 10;
        ib->outpos = 0;
        bt_response_ready(ib);
        return;
    }
    ib->waiting_seq = ib->inmsg[2];
    ib->inmsg[2] = ib->inmsg[1];
    IPMIBmcClass *bk = IPMI_BMC_GET_CLASS(ib->port.bmc);
    bk->handle_command(ib->port.bmc, ib->inmsg + 2, ib->inlen - 2, MAX_IPMI_MSG_SIZE, ib->waiting_rsp);
}

static void bt_signal(IPMIBT *ib, IPMIInterface *ii)
{
    IPMIInterfaceClass *iic = IPMI_INTERFACE_GET_CLASS(ii);
    ib->do_wake = true;
    while (ib->do_wake) {
        ib->do_wake = false;
        iic->handle_if_event(ii);
    }
}

static void ipmi_bt_handle_rsp(IPMIInterface *ii, uint8_t msg_id, const uint8_t *rsp, unsigned int rsp_len)
{
    IPMIBT *ib = bt_of(ii);
    if (msg_id != ib->waiting_rsp) {
        return;
    }
    ib->waiting_rsp++;
    if (rsp_len < 3) {
        // Every BMC answers at least NetFn, command and completion code.
        return;
    }
    if (rsp_len < MAX_IPMI_MSG_SIZE - 1) {
        ib->outmsg[0] = (uint8_t)(rsp_len + 1);
        ib->outmsg[1] = rsp[0];
        ib->outmsg[2] = ib->waiting_seq;
        memcpy(ib->outmsg + 3, rsp + 1, rsp_len - 1);
        ib->outlen = rsp_len + 2;
    } else {
        ib->outmsg[0] = 4;
        ib->outmsg[1] = rsp[0];
        ib->outmsg[2] = ib->waiting_seq;
        ib->outmsg[3] = rsp[1];
        ib->outmsg[4] = 0xCA;
        ib->outlen = 5;
    }
    ib->outpos = 0;
    bt_response_ready(ib);
}

static uint64_t ipmi_bt_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    IPMIBT *ib = bt_of((IPMIInterface *)opaque);
    switch (addr & ib->port.size_mask) {
    case 0:
        return ib->control_reg;
    case 1:
        if (ib->outpos < ib->outlen) {
            uint8_t v = ib->outmsg[ib->outpos++];
            if (ib->outpos >= ib->outlen) {
                ib->outpos = 0;
                ib->outlen = 0;
            }
            return v;
        }
        return 0xFF;
    case 2:
        return ib->mask_reg;
    default:
        return 0xFF;
    }
}

static void ipmi_bt_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    IPMIInterface *ii = (IPMIInterface *)opaque;
    IPMIBT *ib = bt_of(ii);
    switch (addr & ib->port.size_mask) {
    case 0:
        if (val & BT_CLR_WR_PTR) {
            ib->inlen = 0;
        }
        if (val & BT_CLR_RD_PTR) {
            ib->outpos = 0;
        }
        if (val & BT_B2H_ATN) {
            ib->control_reg &= (uint8_t)~BT_B2H_ATN;
        }
        if (val & BT_SMS_ATN) {
            ib->control_reg &= (uint8_t)~BT_SMS_ATN;
        }
        if (val & BT_H_BUSY) {
            ib->control_reg ^= BT_H_BUSY;
        }
        if (val & BT_H2B_ATN) {
            ib->control_reg |= BT_B_BUSY;
            bt_signal(ib, ii);
        }
        break;
    case 1:
        if (ib->inlen < MAX_IPMI_MSG_SIZE) {
            ib->inmsg[ib->inlen] = (uint8_t)val;
        }
        // Counting on past the buffer lets the BMC see the overrun; the
        // count itself stays far from wrapping.
        if (ib->inlen < 0x10000) {
            ib->inlen++;
        }
        break;
    case 2:
        if ((val ^ ib->mask_reg) & BT_B2H_IRQ_EN) {
            if (val & BT_B2H_IRQ_EN) {
                if (ib->control_reg & (BT_B2H_ATN | BT_SMS_ATN)) {
                    ib->mask_reg |= BT_B2H_IRQ;
                    bt_raise(ib);
                }
                ib->mask_reg |= BT_B2H_IRQ_EN;
            } else {
                if (ib->mask_reg & BT_B2H_IRQ) {
                    ib->mask_reg &= (uint8_t)~BT_B2H_IRQ;
                    bt_lower(ib);
                }
                ib->mask_reg &= (uint8_t)~BT_B2H_IRQ_EN;
            }
        }
        if ((val & BT_B2H_IRQ) && (ib->mask_reg & BT_B2H_IRQ)) {
            ib->mask_reg &= (uint8_t)~BT_B2H_IRQ;
            bt_lower(ib);
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps ipmi_bt_io_ops = {
    .read = ipmi_bt_ioport_read,
    .write = ipmi_bt_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static void ipmi_bt_set_atn(IPMIInterface *ii, int val, int irq)
{
    IPMIBT *ib = bt_of(ii);
    if (!!val == !!(ib->control_reg & BT_SMS_ATN)) {
        return;
    }
    if (val) {
        ib->control_reg |= BT_SMS_ATN;
        if (irq && !(ib->control_reg & BT_B2H_ATN) && (ib->mask_reg & BT_B2H_IRQ_EN)) {
            ib->mask_reg |= BT_B2H_IRQ;
            bt_raise(ib);
        }
    } else {
        ib->control_reg &= (uint8_t)~BT_SMS_ATN;
        if (!(ib->control_reg & BT_B2H_ATN) && (ib->mask_reg & BT_B2H_IRQ)) {
            ib->mask_reg &= (uint8_t)~BT_B2H_IRQ;
            bt_lower(ib);
        }
    }
}

static void ipmi_bt_set_irq_enable(IPMIInterface *ii, int val)
{
    bt_of(ii)->irqs_enabled = val != 0;
}

static void ipmi_bt_reset(IPMIInterface *ii, bool is_cold)
{
    IPMIBT *ib = bt_of(ii);
    if (!is_cold) {
        return;
    }
    if (ib->mask_reg & BT_B2H_IRQ) {
        ib->mask_reg &= (uint8_t)~BT_B2H_IRQ;
        bt_lower(ib);
    }
    ib->mask_reg &= (uint8_t)~BT_B2H_IRQ_EN;
}

static void ipmi_bt_init(IPMIInterface *ii, unsigned int min_size, Error **)
{
    IPMIBT *ib = bt_of(ii);
    if (min_size == 0) {
        min_size = 4;
    }
    ib->port.size_mask = min_size - 1;
    ib->port.io_length = 3;
    memory_region_init_io(&ib->port.io, OBJECT(ii), &ipmi_bt_io_ops, ii, "ipmi-bt", min_size);
}

void ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    IPMIBT *ib = bt_of(ii);
    info->interface_name = "bt";
    info->interface_type = 3;
    info->ipmi_spec_major_revision = 2;
    info->ipmi_spec_minor_revision = 0;
    info->channel_protocol = 8;
    info->base_address = ib->port.io_base;
    info->register_length = ib->port.io_length;
    info->register_spacing = 1;
    info->address_space = IPMI_MEMSPACE_IO;
    info->interrupt_type = IPMI_LEVEL_IRQ;
}

static int ipmi_bt_post_load(void *opaque, int)
{
    IPMIBT *ib = (IPMIBT *)opaque;
    if (ib->outpos >= MAX_IPMI_MSG_SIZE || ib->outlen >= MAX_IPMI_MSG_SIZE || ib->outpos >= ib->outlen) {
        yavo_log_mask(LOG_TRACE, "ipmi:bt: vmstate transfer received bad out values: %d %d\n", (int)ib->outpos,
                      (int)ib->outlen);
        ib->outpos = 0;
        ib->outlen = 0;
    }
    if (ib->inlen >= MAX_IPMI_MSG_SIZE) {
        yavo_log_mask(LOG_TRACE, "ipmi:bt: vmstate transfer received bad in value: %d\n", (int)ib->inlen);
        ib->inlen = 0;
    }
    return 0;
}

static const SavedStateField vmstate_bt_fields[] = {
    vmstate_field("obf_irq_set", offsetof(IPMIBT, obf_irq_set), 1, &vmstate_info_bool),
    vmstate_field("atn_irq_set", offsetof(IPMIBT, atn_irq_set), 1, &vmstate_info_bool),
    vmstate_field("irqs_enabled", offsetof(IPMIBT, irqs_enabled), 1, &vmstate_info_bool),
    vmstate_field("outpos", offsetof(IPMIBT, outpos), 4, &vmstate_info_uint32),
    vmstate_field("outlen", offsetof(IPMIBT, outlen), 4, &vmstate_info_uint32),
    vmstate_field("outmsg", offsetof(IPMIBT, outmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("inlen", offsetof(IPMIBT, inlen), 4, &vmstate_info_uint32),
    vmstate_field("inmsg", offsetof(IPMIBT, inmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("control_reg", offsetof(IPMIBT, control_reg), 1, &vmstate_info_uint8),
    vmstate_field("mask_reg", offsetof(IPMIBT, mask_reg), 1, &vmstate_info_uint8),
    vmstate_field("waiting_rsp", offsetof(IPMIBT, waiting_rsp), 1, &vmstate_info_uint8),
    vmstate_field("waiting_seq", offsetof(IPMIBT, waiting_seq), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipmi_bt = {
    .name = "ipmi-interface-bt",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ipmi_bt_post_load,
    .fields = vmstate_bt_fields,
};

void ipmi_bt_class_init(IPMIInterfaceClass *iic)
{
    iic->init = ipmi_bt_init;
    iic->set_atn = ipmi_bt_set_atn;
    iic->set_irq_enable = ipmi_bt_set_irq_enable;
    iic->handle_if_event = ipmi_bt_handle_event;
    iic->handle_rsp = ipmi_bt_handle_rsp;
    iic->reset = ipmi_bt_reset;
    iic->do_hw_op = ipmi_do_hw_op;
}
