// The KCS registers and state machine.
#include "hw/ipmi/ipmi_kcs.h"

#include <string.h>

#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"

enum {
    KCS_OBF = 1 << 0,
    KCS_IBF = 1 << 1,
    KCS_SMS_ATN = 1 << 2,
};

enum KcsState { KCS_IDLE = 0, KCS_READ = 1, KCS_WRITE = 2, KCS_ERROR = 3 };

enum {
    KCS_CMD_GET_STATUS_ABORT = 0x60,
    KCS_CMD_WRITE_START = 0x61,
    KCS_CMD_WRITE_END = 0x62,
    KCS_CMD_READ = 0x68,
    KCS_STATUS_ABORTED = 0x01,
    KCS_STATUS_ILLEGAL_CODE = 0x02,
};

static IPMIKCS *kcs_of(IPMIInterface *ii)
{
    return (IPMIKCS *)IPMI_INTERFACE_GET_CLASS(ii)->get_backend_data(ii);
}

static int kcs_state(IPMIKCS *ik)
{
    return ik->status_reg >> 6;
}

static void kcs_set_state(IPMIKCS *ik, int state)
{
    ik->status_reg = (uint8_t)((ik->status_reg & 0x3F) | (state << 6));
}

static void kcs_raise(IPMIKCS *ik)
{
    ipmi_si_port_raise(&ik->port, ik->irqs_enabled);
}

static void kcs_lower(IPMIKCS *ik)
{
    ipmi_si_port_lower(&ik->port);
}

static void kcs_set_obf(IPMIKCS *ik)
{
    ik->status_reg |= KCS_OBF;
    if (!ik->obf_irq_set) {
        ik->obf_irq_set = true;
        if (!ik->atn_irq_set) {
            kcs_raise(ik);
        }
    }
}

static void kcs_error(IPMIKCS *ik, uint8_t code)
{
    ik->outmsg[0] = code;
    ik->outlen = 1;
    ik->outpos = 0;
    kcs_set_state(ik, KCS_ERROR);
}

static void kcs_read_step(IPMIKCS *ik)
{
    if (ik->outpos >= ik->outlen) {
        kcs_set_state(ik, KCS_IDLE);
        kcs_set_obf(ik);
    } else if (ik->data_in_reg == KCS_CMD_READ) {
        ik->data_out_reg = ik->outmsg[ik->outpos++];
        kcs_set_obf(ik);
    } else {
        kcs_error(ik, KCS_STATUS_ILLEGAL_CODE);
        kcs_set_obf(ik);
    }
}

static void ipmi_kcs_handle_event(IPMIInterface *ii)
{
    IPMIKCS *ik = kcs_of(ii);

    if (ik->cmd_reg == KCS_CMD_GET_STATUS_ABORT) {
        if (kcs_state(ik) != KCS_ERROR) {
            ik->waiting_rsp++;
        }
        kcs_error(ik, KCS_STATUS_ABORTED);
        kcs_set_obf(ik);
        goto out;
    }

    switch (kcs_state(ik)) {
    case KCS_IDLE:
        if (ik->cmd_reg == KCS_CMD_WRITE_START) {
            kcs_set_state(ik, KCS_WRITE);
            ik->cmd_reg = -1;
            ik->write_end = false;
            ik->inlen = 0;
            kcs_set_obf(ik);
        }
        break;
    case KCS_READ:
        kcs_read_step(ik);
        break;
    case KCS_WRITE:
        if (ik->data_in_reg != -1) {
            if (ik->inlen < MAX_IPMI_MSG_SIZE) {
                ik->inmsg[ik->inlen] = (uint8_t)ik->data_in_reg;
            }
            // Counting on past the buffer lets the BMC see the overrun;
            // the count itself stays far from wrapping.
            if (ik->inlen < 0x10000) {
                ik->inlen++;
            }
        }
        if (ik->write_end) {
            IPMIBmcClass *bk = IPMI_BMC_GET_CLASS(ik->port.bmc);
            ik->write_end = false;
            ik->outlen = 0;
            ik->outpos = 0;
            ik->data_in_reg = -1;
            ik->cmd_reg = -1;
            // IBF stays set until the response arrives.
            bk->handle_command(ik->port.bmc, ik->inmsg, ik->inlen, MAX_IPMI_MSG_SIZE, ik->waiting_rsp);
            return;
        }
        if (ik->cmd_reg == KCS_CMD_WRITE_END) {
            ik->cmd_reg = -1;
            ik->write_end = true;
        }
        kcs_set_obf(ik);
        break;
    case KCS_ERROR:
        if (ik->data_in_reg != -1) {
            kcs_set_state(ik, KCS_READ);
            ik->data_in_reg = KCS_CMD_READ;
            kcs_read_step(ik);
        }
        break;
    }

    if (ik->cmd_reg != -1) {
        kcs_error(ik, KCS_STATUS_ILLEGAL_CODE);
    }
out:
    ik->cmd_reg = -1;
    ik->data_in_reg = -1;
    ik->status_reg &= (uint8_t)~KCS_IBF;
}

static void kcs_signal(IPMIKCS *ik, IPMIInterface *ii)
{
    IPMIInterfaceClass *iic = IPMI_INTERFACE_GET_CLASS(ii);
    ik->do_wake = true;
    while (ik->do_wake) {
        ik->do_wake = false;
        iic->handle_if_event(ii);
    }
}

static void ipmi_kcs_handle_rsp(IPMIInterface *ii, uint8_t msg_id, const uint8_t *rsp,
                                unsigned int rsp_len)
{
    IPMIKCS *ik = kcs_of(ii);
    if (msg_id != ik->waiting_rsp) {
        return;
    }
    ik->waiting_rsp++;
    if (rsp_len > MAX_IPMI_MSG_SIZE) {
        ik->outmsg[0] = rsp[0];
        ik->outmsg[1] = rsp[1];
        ik->outmsg[2] = 0xCA;  // request data truncated
        ik->outlen = 3;
    } else {
        memcpy(ik->outmsg, rsp, rsp_len);
        ik->outlen = rsp_len;
    }
    ik->outpos = 0;
    kcs_set_state(ik, KCS_READ);
    ik->data_in_reg = KCS_CMD_READ;
    kcs_signal(ik, ii);
}

static uint64_t ipmi_kcs_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    IPMIInterface *ii = (IPMIInterface *)opaque;
    IPMIKCS *ik = kcs_of(ii);
    uint32_t ret;
    switch (addr & ik->port.size_mask) {
    case 0:
        ret = ik->data_out_reg;
        ik->status_reg &= (uint8_t)~KCS_OBF;
        if (ik->obf_irq_set) {
            ik->obf_irq_set = false;
            if (!ik->atn_irq_set) {
                kcs_lower(ik);
            }
        }
        break;
    case 1:
        ret = ik->status_reg;
        if (ik->atn_irq_set) {
            ik->atn_irq_set = false;
            if (!ik->obf_irq_set) {
                kcs_lower(ik);
            }
        }
        break;
    default:
        ret = 0xFF;
        break;
    }
    return ret;
}

static void ipmi_kcs_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    IPMIInterface *ii = (IPMIInterface *)opaque;
    IPMIKCS *ik = kcs_of(ii);
    if (ik->status_reg & KCS_IBF) {
        return;
    }
    switch (addr & ik->port.size_mask) {
    case 0:
        ik->data_in_reg = (int16_t)(uint8_t)val;
        break;
    case 1:
        ik->cmd_reg = (int16_t)(uint8_t)val;
        break;
    default:
        break;
    }
    ik->status_reg |= KCS_IBF;
    kcs_signal(ik, ii);
}

static const MemoryRegionAccessOps ipmi_kcs_io_ops = {
    .read = ipmi_kcs_ioport_read,
    .write = ipmi_kcs_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static void ipmi_kcs_set_atn(IPMIInterface *ii, int val, int irq)
{
    IPMIKCS *ik = kcs_of(ii);
    if (val) {
        ik->status_reg |= KCS_SMS_ATN;
        if (irq && !ik->atn_irq_set) {
            ik->atn_irq_set = true;
            if (!ik->obf_irq_set) {
                kcs_raise(ik);
            }
        }
    } else {
        ik->status_reg &= (uint8_t)~KCS_SMS_ATN;
        if (ik->atn_irq_set) {
            ik->atn_irq_set = false;
            if (!ik->obf_irq_set) {
                kcs_lower(ik);
            }
        }
    }
}

static void ipmi_kcs_set_irq_enable(IPMIInterface *ii, int val)
{
    kcs_of(ii)->irqs_enabled = val != 0;
}

static void ipmi_kcs_init(IPMIInterface *ii, unsigned int min_size, Error **)
{
    IPMIKCS *ik = kcs_of(ii);
    if (min_size == 0) {
        min_size = 2;
    }
    ik->port.size_mask = min_size - 1;
    ik->port.io_length = min_size;
    ik->data_in_reg = -1;
    ik->cmd_reg = -1;
    memory_region_init_io(&ik->port.io, OBJECT(ii), &ipmi_kcs_io_ops, ii, "ipmi-kcs", min_size);
}

void ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    IPMIKCS *ik = kcs_of(ii);
    info->interface_name = "kcs";
    info->interface_type = 1;
    info->ipmi_spec_major_revision = 2;
    info->ipmi_spec_minor_revision = 0;
    info->channel_protocol = 5;
    info->slave_address = ik->port.bmc->slave_addr;
    info->base_address = ik->port.io_base;
    info->register_length = ik->port.io_length;
    info->register_spacing = 1;
    info->address_space = IPMI_MEMSPACE_IO;
    info->interrupt_type = IPMI_LEVEL_IRQ;
}

void ipmi_kcs_post_load(IPMIKCS *ik)
{
    if (ik->outpos >= MAX_IPMI_MSG_SIZE || ik->outlen >= MAX_IPMI_MSG_SIZE || ik->outpos >= ik->outlen) {
        yavo_log_mask(LOG_TRACE, "ipmi:kcs: vmstate transfer received bad out values: %d %d\n",
                      (int)ik->outpos, (int)ik->outlen);
        ik->outpos = 0;
        ik->outlen = 0;
    }
    if (ik->inlen >= MAX_IPMI_MSG_SIZE) {
        yavo_log_mask(LOG_TRACE, "ipmi:kcs: vmstate transfer received bad in value: %d\n", (int)ik->inlen);
        ik->inlen = 0;
    }
}

void ipmi_kcs_class_init(IPMIInterfaceClass *iic)
{
    iic->init = ipmi_kcs_init;
    iic->set_atn = ipmi_kcs_set_atn;
    iic->set_irq_enable = ipmi_kcs_set_irq_enable;
    iic->handle_if_event = ipmi_kcs_handle_event;
    iic->handle_rsp = ipmi_kcs_handle_rsp;
    iic->do_hw_op = ipmi_do_hw_op;
}

static int ipmi_kcs_vmstate_post_load(void *opaque, int)
{
    ipmi_kcs_post_load((IPMIKCS *)opaque);
    return 0;
}

static const SavedStateField vmstate_ipmi_kcs_fields[] = {
    vmstate_field("obf_irq_set", offsetof(IPMIKCS, obf_irq_set), 1, &vmstate_info_bool),
    vmstate_field("atn_irq_set", offsetof(IPMIKCS, atn_irq_set), 1, &vmstate_info_bool),
    vmstate_field("irqs_enabled", offsetof(IPMIKCS, irqs_enabled), 1, &vmstate_info_bool),
    vmstate_field("outpos", offsetof(IPMIKCS, outpos), 4, &vmstate_info_uint32),
    vmstate_field("outlen", offsetof(IPMIKCS, outlen), 4, &vmstate_info_uint32),
    vmstate_field("outmsg", offsetof(IPMIKCS, outmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("inlen", offsetof(IPMIKCS, inlen), 4, &vmstate_info_uint32),
    vmstate_field("inmsg", offsetof(IPMIKCS, inmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("write_end", offsetof(IPMIKCS, write_end), 1, &vmstate_info_bool),
    vmstate_field("status_reg", offsetof(IPMIKCS, status_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_out_reg", offsetof(IPMIKCS, data_out_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_in_reg", offsetof(IPMIKCS, data_in_reg), 2, &vmstate_info_int16),
    vmstate_field("cmd_reg", offsetof(IPMIKCS, cmd_reg), 2, &vmstate_info_int16),
    vmstate_field("waiting_rsp", offsetof(IPMIKCS, waiting_rsp), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipmi_kcs = {
    .name = "ipmi-interface-kcs",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = ipmi_kcs_vmstate_post_load,
    .fields = vmstate_ipmi_kcs_fields,
};
