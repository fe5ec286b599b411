// "smbus-ipmi": the SMBus system interface (SSIF). Requests arrive in
// SMBus block writes of up to 32 bytes (single-part, or multi-part start,
// middle and end), responses leave in block reads (start, middle, retry);
// there is no interrupt and no register window.
#include <glib.h>
#include <string.h>

#include "hw/i2c/smbus.h"
#include "hw/acpi/ipmi.h"
#include "hw/ipmi/ipmi.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Carries IPMI messages over SMBus blocks. Writes collect a request in inmsg; when it is complete,
// ssif_send answers one command itself and hands the others to the BMC, whose answer comes back
// through ssif_handle_rsp into outmsg. The host then selects a block with a read command,
// ssif_load_block frames that part of outmsg in outbuf, and ssif_receive_byte hands it out byte by
// byte. A new request clears the old answer, so until the next one arrives reads give 0xFF.
#define TYPE_SMBUS_IPMI "smbus-ipmi"

namespace {

enum {
    SSIF_IPMI_REQUEST = 2,
    SSIF_IPMI_MULTI_PART_REQUEST_START = 6,
    SSIF_IPMI_MULTI_PART_REQUEST_MIDDLE = 7,
    SSIF_IPMI_MULTI_PART_REQUEST_END = 8,
    SSIF_IPMI_RESPONSE = 3,
    SSIF_IPMI_MULTI_PART_RESPONSE_MIDDLE = 9,
    SSIF_IPMI_MULTI_PART_RETRY = 0x0A,
};

#define SSIF_MAX_MSG 255
#define SSIF_BLOCK 32

// outmsg holds the whole answer and outlen its length, 0 meaning none yet. outbuf holds the one
// block being read: a count byte and up to 32 bytes, with outpos as the read position and currblk
// as the block's index in the answer.
struct SsifIpmiDevice {
    SmbusDevice parent;
    IPMIBmc *bmc;
    uint8_t outmsg[SSIF_MAX_MSG];
    uint32_t outlen;
    uint32_t currblk;
    uint8_t outbuf[SSIF_BLOCK + 1];
    uint32_t outpos;
    uint8_t inmsg[SSIF_MAX_MSG];
    uint32_t inlen;
    uint8_t waiting_rsp;
    uint32_t uuid;
};

#define SMBUS_IPMI(obj) OBJECT_CHECK(SsifIpmiDevice, (obj), TYPE_SMBUS_IPMI)

void ssif_handle_rsp(IPMIInterface *ii, uint8_t msg_id, const uint8_t *rsp, unsigned int rsp_len)
{
    SsifIpmiDevice *sid = SMBUS_IPMI(ii);
    // waiting_rsp is the id ssif_send gave to the BMC. It moves on with each accepted answer, so a
    // second answer with the same id is dropped; being 8 bits wide, it goes from 255 to 0.
    if (msg_id != sid->waiting_rsp) {
        return;
    }
    sid->waiting_rsp++;
    if (rsp_len > SSIF_MAX_MSG) {
        // Only the first 255 bytes fit. Byte 2 is the completion code, so the host learns of the
        // cut from the answer itself.
        rsp_len = SSIF_MAX_MSG;
        memcpy(sid->outmsg, rsp, rsp_len);
        sid->outmsg[2] = 0xC6;  // request data truncated
    } else {
        memcpy(sid->outmsg, rsp, rsp_len);
    }
    sid->outlen = rsp_len;
    sid->outpos = 0;
    sid->currblk = 0;
}

// There is no interrupt to raise on this bus, so these do nothing; they exist to give the class
// hooks a target.
void ssif_set_atn(IPMIInterface *, int, int) {}
void ssif_set_irq_enable(IPMIInterface *, int) {}
void ssif_handle_event(IPMIInterface *) {}

void ssif_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    SsifIpmiDevice *sid = SMBUS_IPMI(ii);
    info->interface_name = "smbus";
    info->interface_type = 4;
    info->ipmi_spec_major_revision = 2;
    info->ipmi_spec_minor_revision = 0;
    info->channel_protocol = 0;
    // Follows the bmc link without a test, relying on realize having refused a device without one.
    info->slave_address = sid->bmc->slave_addr;
    info->base_address = sid->parent.i2c.address;
    info->register_length = 0;
    info->register_spacing = 1;
    info->address_space = IPMI_MEMSPACE_SMBUS;
    info->interrupt_source = IPMI_NO_IRQ;
    info->uuid = sid->uuid;
}

void ssif_send(SsifIpmiDevice *sid)
{
    // The old answer is cleared before the request goes out: if the BMC answers within
    // handle_command, clearing later would wipe the new answer.
    sid->outlen = 0;
    sid->outpos = 0;
    sid->currblk = 0;
    // 0x06 << 2 is 0x18, network function 6 with LUN 0; a request with another LUN goes to the
    // BMC.
    if (sid->inmsg[0] == (0x06 << 2) && sid->inmsg[1] == 0x57) {
        // Get System Interface Capabilities, answered here.
        sid->outmsg[0] = 0x1C;
        sid->outmsg[1] = 0x57;
        if (sid->inlen <= 2) {
            sid->outmsg[2] = 0xC7;
            sid->outlen = 3;
        } else if (sid->inmsg[2] & 0x0F) {
            // Only the low four bits choose the interface kind, and 0 is the one answered here.
            sid->outmsg[2] = 0xCC;
            sid->outlen = 3;
        } else {
            // caps[0] is the completion code and the other four bytes are data, so the request 18
            // 57 00 is answered with 1C 57 00 00 80 FF FF.
            static const uint8_t caps[] = {0x00, 0x00, 0x80, 0xFF, 0xFF};
            sid->outmsg[2] = caps[0];
            memcpy(sid->outmsg + 3, caps + 1, 4);
            sid->outlen = 7;
        }
        return;
    }
    IPMIBmcClass *bk = IPMI_BMC_GET_CLASS(sid->bmc);
    bk->handle_command(sid->bmc, sid->inmsg, sid->inlen, SSIF_MAX_MSG, sid->waiting_rsp);
}

int ssif_load_block(SsifIpmiDevice *sid);

// Loads the block `currblk` for reading. A block that does not exist
// leaves nothing to read (all 0xFF), never the previous block again.
int ssif_load_readbuf(SsifIpmiDevice *sid)
{
    int ret = ssif_load_block(sid);
    if (ret < 0) {
        // ssif_load_block may already have set outpos to 0 before failing. Moving it to 33, the
        // size of outbuf, makes ssif_receive_byte return 0xFF and not the old block.
        sid->outpos = sizeof(sid->outbuf);
    }
    return ret;
}

int ssif_load_block(SsifIpmiDevice *sid)
{
    if (sid->outlen == 0) {
        return -1;
    }
    sid->outpos = 0;
    // Up to 32 bytes travel as one plain block: the count, then the message. There is no block 1
    // in that case.
    if (sid->outlen <= SSIF_BLOCK) {
        if (sid->currblk != 0) {
            return -1;
        }
        sid->outbuf[0] = (uint8_t)sid->outlen;
        memcpy(sid->outbuf + 1, sid->outmsg, sid->outlen);
        return 0;
    }
    if (sid->currblk == 0) {
        // The first block of a long answer counts 32 bytes: the two start marks 00 01 and 30 bytes
        // of message.
        sid->outbuf[0] = SSIF_BLOCK;
        sid->outbuf[1] = 0x00;
        sid->outbuf[2] = 0x01;
        memcpy(sid->outbuf + 3, sid->outmsg, 30);
        return 0;
    }
    // currblk grows with every middle read; stopping here keeps the multiplication below from
    // wrapping round to a valid position.
    if (sid->currblk > SSIF_MAX_MSG) {
        return -1;
    }
    // Block 0 carried 30 bytes and later ones carry 31. For a 100-byte answer block 1 starts at
    // 30, block 2 at 61 and block 3 at 92, which leaves 8 bytes.
    uint32_t pos = 30 + 31 * (sid->currblk - 1);
    if (pos >= sid->outlen) {
        return -1;
    }
    uint32_t left = sid->outlen - pos;
    // Exactly 31 bytes left still count as the last block, marked 0xFF with count 32. Earlier
    // blocks are numbered from 0, one less than currblk.
    if (left > 31) {
        sid->outbuf[0] = SSIF_BLOCK;
        sid->outbuf[1] = (uint8_t)(sid->currblk - 1);
        memcpy(sid->outbuf + 2, sid->outmsg + pos, 31);
    } else {
        sid->outbuf[0] = (uint8_t)(left + 1);
        sid->outbuf[1] = 0xFF;
        memcpy(sid->outbuf + 2, sid->outmsg + pos, left);
    }
    return 0;
}

int ssif_write_data(SmbusDevice *dev, uint8_t *buf, uint8_t len)
{
    SsifIpmiDevice *sid = SMBUS_IPMI(dev);
    int ret = 0;
    if (len == 0) {
        return -1;
    }
    uint8_t cmd = buf[0];
    // First pass: commands that select a block to read. Request commands pass through and are
    // handled in the second switch, once their length byte is checked.
    switch (cmd) {
    case SSIF_IPMI_RESPONSE:
        sid->currblk = 0;
        ret = ssif_load_readbuf(sid);
        break;
    case SSIF_IPMI_MULTI_PART_RESPONSE_MIDDLE:
        sid->currblk++;
        ret = ssif_load_readbuf(sid);
        break;
    case SSIF_IPMI_MULTI_PART_RETRY:
        if (len < 2) {
            return -1;
        }
        sid->currblk = buf[1];
        ret = ssif_load_readbuf(sid);
        break;
    default:
        break;
    }
    // A lone command byte carries no data to store, so the result of the block selection is final.
    if (len == 1) {
        return ret;
    }
    buf++;
    len--;
    // Every write with data carries a length byte matching what follows.
    if (buf[0] != len - 1 || buf[0] > SSIF_BLOCK) {
        return -1;
    }
    uint8_t count = buf[0];
    buf++;
    switch (cmd) {
    case SSIF_IPMI_REQUEST:
    case SSIF_IPMI_MULTI_PART_REQUEST_START:
        // A request needs at least the network function and command bytes, which ssif_send reads
        // without a check.
        if (count < 2) {
            return -1;
        }
        memcpy(sid->inmsg, buf, count);
        sid->inlen = count;
        if (cmd == SSIF_IPMI_REQUEST) {
            ssif_send(sid);
        }
        return 0;
    case SSIF_IPMI_MULTI_PART_REQUEST_MIDDLE:
    case SSIF_IPMI_MULTI_PART_REQUEST_END:
        // Nothing has been started, or an overlong message was dropped, so there is nothing to
        // append to.
        if (sid->inlen == 0) {
            return -1;
        }
        // Seven blocks of 32 give 224 bytes; 31 more just fit, 32 more make 256 and drop the
        // message. Zeroing inlen makes later parts fail until a new start.
        if (sid->inlen + count > SSIF_MAX_MSG) {
            sid->inlen = 0;
            return -1;
        }
        memcpy(sid->inmsg + sid->inlen, buf, count);
        sid->inlen += count;
        // A short middle block ends the message too.
        if (cmd == SSIF_IPMI_MULTI_PART_REQUEST_END || count < SSIF_BLOCK) {
            ssif_send(sid);
        }
        return 0;
    case SSIF_IPMI_RESPONSE:
    case SSIF_IPMI_MULTI_PART_RESPONSE_MIDDLE:
    case SSIF_IPMI_MULTI_PART_RETRY:
        return ret;
    default:
        return 0;
    }
}

uint8_t ssif_receive_byte(SmbusDevice *dev)
{
    SsifIpmiDevice *sid = SMBUS_IPMI(dev);
    if (sid->outpos >= sizeof(sid->outbuf)) {
        return 0xFF;
    }
    return sid->outbuf[sid->outpos++];
}

void ssif_realize(DeviceState *dev, Error **errp)
{
    SsifIpmiDevice *sid = SMBUS_IPMI(dev);
    if (!sid->bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return;
    }
    sid->uuid = ipmi_next_uuid();
    // No init hook is called here, as there is no register window to build.
    ipmi_bind_bmc(sid->bmc, IPMI_INTERFACE(dev));
}

void ssif_init(Object *obj)
{
    ipmi_bmc_find_and_link(obj, &SMBUS_IPMI(obj)->bmc);
}

int ssif_post_load(void *opaque, int)
{
    SsifIpmiDevice *sid = (SsifIpmiDevice *)opaque;
    // Loaded lengths and positions are used as copy sizes and indexes, so values beyond the
    // buffers are reset. currblk needs no limit here because ssif_load_block checks it.
    if (sid->outlen > SSIF_MAX_MSG) {
        sid->outlen = 0;
    }
    if (sid->inlen > SSIF_MAX_MSG) {
        sid->inlen = 0;
    }
    if (sid->outpos > sizeof(sid->outbuf)) {
        sid->outpos = sizeof(sid->outbuf);
    }
    return 0;
}

#define SSIF_FIELD(name, field, size, info) vmstate_field(name, offsetof(SsifIpmiDevice, field), size, &info)
// The half-read block is saved along with the message, so a read can go on at outpos after
// loading.
const SavedStateField vmstate_ssif_fields[] = {
    {"parent", offsetof(SsifIpmiDevice, parent), sizeof(SmbusDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_smbus_device, 0, 0, nullptr},
    SSIF_FIELD("waiting_rsp", waiting_rsp, 1, vmstate_info_uint8),
    SSIF_FIELD("outlen", outlen, 4, vmstate_info_uint32),
    SSIF_FIELD("currblk", currblk, 4, vmstate_info_uint32),
    vmstate_field("outmsg", offsetof(SsifIpmiDevice, outmsg), SSIF_MAX_MSG, &vmstate_info_buffer, VMS_BYTES),
    SSIF_FIELD("outpos", outpos, 4, vmstate_info_uint32),
    vmstate_field("outbuf", offsetof(SsifIpmiDevice, outbuf), SSIF_BLOCK + 1, &vmstate_info_buffer, VMS_BYTES),
    SSIF_FIELD("inlen", inlen, 4, vmstate_info_uint32),
    vmstate_field("inmsg", offsetof(SsifIpmiDevice, inmsg), SSIF_MAX_MSG, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_smbus_ipmi = {
    .name = TYPE_SMBUS_IPMI,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ssif_post_load,
    .fields = vmstate_ssif_fields,
};

void ssif_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    SmbusDeviceClass *sc = SMBUS_DEVICE_CLASS(oc);
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    dc->realize = ssif_realize;
    dc->vmsd = &vmstate_smbus_ipmi;
    sc->write_data = ssif_write_data;
    sc->receive_byte = ssif_receive_byte;
    iic->set_atn = ssif_set_atn;
    iic->set_irq_enable = ssif_set_irq_enable;
    iic->handle_if_event = ssif_handle_event;
    iic->handle_rsp = ssif_handle_rsp;
    iic->do_hw_op = ipmi_do_hw_op;
    iic->get_fwinfo = ssif_get_fwinfo;
    ACPI_DEV_AML_IF_CLASS(oc)->build_dev_aml = build_ipmi_dev_aml;
}

const InterfaceRef ssif_interfaces[] = {{TYPE_IPMI_INTERFACE}, {TYPE_ACPI_DEV_AML_IF}, {}};

void ssif_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_SMBUS_IPMI,
        .parent = TYPE_SMBUS_DEVICE,
        .instance_size = sizeof(SsifIpmiDevice),
        .instance_init = ssif_init,
        .class_init = ssif_class_init,
        .interfaces = ssif_interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(ssif_register_types)
