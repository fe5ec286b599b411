// "ipmi-bmc-extern": a BMC run by a separate program at the other end of a
// character device. Requests go out as framed, escaped, checksummed
// messages; responses come back the same way; short command frames carry
// attention, interrupt control and machine actions from the BMC, and the
// protocol version, capabilities and reset notices to it. Without a peer
// every request is answered 0xD2 (BMC initialisation in progress).
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "chardev/char.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/ipmi/ipmi.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

// Connects an interface device to a peer over a byte stream. extern_handle_command frames a
// request into outbuf, continue_send pushes it out and starts the response timer, and receive
// gathers bytes in inbuf until a terminator hands them to handle_msg or handle_hw_op. One output
// buffer serves requests and command frames alike, so outlen, sending_command and waiting_rsp
// together tell what is in flight. Time-outs and disconnects end an outstanding request through
// answer_error.
#define TYPE_IPMI_BMC_EXTERN "ipmi-bmc-extern"

namespace {

// The first three values are framing bytes, and the terminator at the end of a frame tells a
// message from a command. VM_CMD_RESET goes both ways: sent, it reports a machine reset; received,
// it asks for a chassis reset.
enum {
    VM_MSG_CHAR = 0xA0,
    VM_CMD_CHAR = 0xA1,
    VM_ESCAPE_CHAR = 0xAA,

    VM_CMD_VERSION = 0xFF,
    VM_CMD_NOATTN = 0x00,
    VM_CMD_ATTN = 0x01,
    VM_CMD_ATTN_IRQ = 0x02,
    VM_CMD_POWEROFF = 0x03,
    VM_CMD_RESET = 0x04,
    VM_CMD_ENABLE_IRQ = 0x05,
    VM_CMD_DISABLE_IRQ = 0x06,
    VM_CMD_SEND_NMI = 0x07,
    VM_CMD_CAPABILITIES = 0x08,
    VM_CMD_GRACEFUL_SHUTDOWN = 0x09,

    VM_CAPABILITIES_POWER = 0x01,
    VM_CAPABILITIES_RESET = 0x02,
    VM_CAPABILITIES_IRQ = 0x04,
    VM_CAPABILITIES_NMI = 0x08,
    VM_CAPABILITIES_ATTN = 0x10,
    VM_CAPABILITIES_GRACEFUL_SHUTDOWN = 0x20,

    VM_PROTOCOL_VERSION = 1,
};

// Room for a message id, a 300-byte message and a checksum, 302 bytes in all.
#define EXTERN_INBUF_SIZE (MAX_IPMI_MSG_SIZE + 2)
// With each of the 302 bytes escaped a frame takes 604, and its terminator makes 605 of these 607.
// add_raw_char relies on this and checks no bounds.
#define EXTERN_OUTBUF_SIZE ((MAX_IPMI_MSG_SIZE + 2) * 2 + 1 + 2)

struct ExternBmc {
    IPMIBmc parent;
    CharFrontend chr;
    bool connected;
    uint8_t inbuf[EXTERN_INBUF_SIZE];
    uint32_t inpos;
    bool escape_pending;
    bool input_overflow;
    // True from the moment a request frame has left completely until a response or an error answer
    // ends it.
    bool waiting_rsp;
    bool sending_command;
    uint8_t outbuf[EXTERN_OUTBUF_SIZE];
    uint32_t outpos;
    // Non-zero while outbuf holds a frame not fully written; zero means that the buffer is free.
    uint32_t outlen;
    YAVOTimer timer;
    bool send_reset;
    // Message id, NetFn and command of the request in flight, for the
    // error answers of a time-out or a lost peer (the escaped frame in
    // outbuf does not keep them at fixed places).
    uint8_t pending[3];
};

#define IPMI_BMC_EXTERN(obj) OBJECT_CHECK(ExternBmc, (obj), TYPE_IPMI_BMC_EXTERN)

IPMIInterfaceClass *intf_class(ExternBmc *ibe)
{
    return IPMI_INTERFACE_GET_CLASS(ibe->parent.intf);
}

// An error answer of three bytes, delivered at once.
void answer_error(ExternBmc *ibe, uint8_t msg_id, uint8_t netfn, uint8_t cmd, uint8_t cc)
{
    IPMIInterface *s = ibe->parent.intf;
    uint8_t rsp[3] = {(uint8_t)(netfn | 0x04), cmd, cc};
    // Cleared before the callback, so that a request issued from inside handle_rsp keeps its own
    // waiting state.
    ibe->waiting_rsp = false;
    if (s) {
        intf_class(ibe)->handle_rsp(s, msg_id, rsp, 3);
    }
}

// Writes what is left of outbuf, then goes round again if a reset notice is due, since the notice
// needs the buffer empty. The timer has two uses, a 10 ms write retry and the response limit, and
// extern_timeout tells them apart by outlen.
void continue_send(ExternBmc *ibe)
{
    for (;;) {
        if (ibe->outlen > 0) {
            int ret = yavo_chr_fe_write(&ibe->chr, ibe->outbuf + ibe->outpos, (int)(ibe->outlen - ibe->outpos));
            if (ret > 0) {
                ibe->outpos += (uint32_t)ret;
            }
            if (ibe->outpos < ibe->outlen) {
                // The peer is not taking bytes: try again shortly.
                timer_mod_ns(&ibe->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 10000000);
                return;
            }
            ibe->outlen = 0;
            ibe->outpos = 0;
            // Only a request expects an answer. After a command frame waiting_rsp stays as it was,
            // because a request sent earlier may still be outstanding.
            if (!ibe->sending_command) {
                ibe->waiting_rsp = true;
            } else {
                ibe->sending_command = false;
            }
        }
        if (ibe->connected && ibe->send_reset) {
            ibe->outbuf[0] = VM_CMD_RESET;
            ibe->outbuf[1] = VM_CMD_CHAR;
            ibe->outlen = 2;
            ibe->outpos = 0;
            ibe->send_reset = false;
            ibe->sending_command = true;
            continue;
        }
        break;
    }
    if (ibe->waiting_rsp) {
        // The response must come within 4 seconds.
        timer_mod_ns(&ibe->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 4000000000LL);
    }
}

void extern_timeout(void *opaque)
{
    ExternBmc *ibe = (ExternBmc *)opaque;
    if (!ibe->connected) {
        return;
    }
    // With bytes left in outbuf the timer was the write retry, even if a response is awaited too.
    // 0xC3 is the IPMI time-out code.
    if (ibe->waiting_rsp && ibe->outlen == 0) {
        answer_error(ibe, ibe->pending[0], ibe->pending[1], ibe->pending[2], 0xC3);
    } else {
        continue_send(ibe);
    }
}

// The framing bytes have bit 4 clear, so setting it moves them out of the reserved set and
// clearing it on receipt restores them: 0xA0 travels as 0xAA 0xB0, and 0xAA as 0xAA 0xBA.
void add_raw_char(uint8_t *out, uint32_t *pos, uint8_t ch)
{
    switch (ch) {
    case VM_MSG_CHAR:
    case VM_CMD_CHAR:
    case VM_ESCAPE_CHAR:
        out[(*pos)++] = VM_ESCAPE_CHAR;
        out[(*pos)++] = (uint8_t)(ch | 0x10);
        break;
    default:
        out[(*pos)++] = ch;
    }
}

// Returns the byte that brings the sum of start and data to 0 modulo 256. For message id 0x01 and
// request 0x18 0x01 the sum is 0x1A and the checksum 0xE6; adding all four gives 0x100, which is
// why handle_msg expects 0 over a whole frame.
uint8_t ipmb_checksum(const uint8_t *data, unsigned int size, uint8_t start)
{
    uint8_t csum = start;
    for (unsigned int i = 0; i < size; i++) {
        csum = (uint8_t)(csum + data[i]);
    }
    return (uint8_t)-csum;
}

void extern_handle_command(IPMIBmc *b, uint8_t *cmd, unsigned int cmd_len, unsigned int max_cmd_len,
                           uint8_t msg_id)
{
    ExternBmc *ibe = IPMI_BMC_EXTERN(b);
    uint8_t netfn = cmd_len > 0 ? cmd[0] : 0;
    uint8_t command = cmd_len > 1 ? cmd[1] : 0;
    if (ibe->outlen != 0) {
        // The previous frame is still waiting for the peer to read it;
        // the buffer holds one frame, so this request is refused.
        error_report("IPMI KCS: Got command when not finished with the previous command");
        // Sent directly and not through answer_error, which would clear waiting_rsp although an
        // earlier request may still be waiting.
        uint8_t rsp[3] = {(uint8_t)(netfn | 0x04), command, 0xC0};  // node busy
        intf_class(ibe)->handle_rsp(ibe->parent.intf, msg_id, rsp, 3);
        return;
    }
    if (cmd_len < 2) {
        answer_error(ibe, msg_id, netfn, command, 0xC7);
        return;
    }
    if (cmd_len > max_cmd_len || cmd_len > MAX_IPMI_MSG_SIZE) {
        answer_error(ibe, msg_id, netfn, command, 0xC6);
        return;
    }
    if (!ibe->connected) {
        answer_error(ibe, msg_id, netfn, command, 0xD2);
        return;
    }
    uint32_t pos = 0;
    add_raw_char(ibe->outbuf, &pos, msg_id);
    for (unsigned int i = 0; i < cmd_len; i++) {
        add_raw_char(ibe->outbuf, &pos, cmd[i]);
    }
    // The message id goes in as the start value, so the checksum covers it as well as the command.
    add_raw_char(ibe->outbuf, &pos, ipmb_checksum(cmd, cmd_len, msg_id));
    ibe->outbuf[pos++] = VM_MSG_CHAR;
    ibe->outlen = pos;
    ibe->outpos = 0;
    ibe->sending_command = false;
    ibe->pending[0] = msg_id;
    ibe->pending[1] = netfn;
    ibe->pending[2] = command;
    continue_send(ibe);
}

// The results of do_hw_op are dropped, since command frames get no reply; the peer learns what is
// supported from the capabilities frame. Opcodes without a case are ignored.
void handle_hw_op(ExternBmc *ibe, uint8_t hw_op)
{
    IPMIInterface *s = ibe->parent.intf;
    if (!s) {
        return;
    }
    IPMIInterfaceClass *k = intf_class(ibe);
    switch (hw_op) {
    case VM_CMD_NOATTN:
        k->set_atn(s, 0, 0);
        break;
    case VM_CMD_ATTN:
        k->set_atn(s, 1, 0);
        break;
    case VM_CMD_ATTN_IRQ:
        k->set_atn(s, 1, 1);
        break;
    case VM_CMD_POWEROFF:
        k->do_hw_op(s, IPMI_POWEROFF_CHASSIS, 0);
        break;
    case VM_CMD_RESET:
        k->do_hw_op(s, IPMI_RESET_CHASSIS, 0);
        break;
    case VM_CMD_ENABLE_IRQ:
        k->set_irq_enable(s, 1);
        break;
    case VM_CMD_DISABLE_IRQ:
        k->set_irq_enable(s, 0);
        break;
    case VM_CMD_SEND_NMI:
        k->do_hw_op(s, IPMI_SEND_NMI, 0);
        break;
    case VM_CMD_GRACEFUL_SHUTDOWN:
        k->do_hw_op(s, IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP, 0);
        break;
    default:
        break;
    }
}

void handle_msg(ExternBmc *ibe)
{
    IPMIInterface *s = ibe->parent.intf;
    if (ibe->escape_pending) {
        fprintf(stderr, "IPMI (%s): msg escape not ended\n", "handle_msg");
        return;
    }
    // The shortest response is message id, NetFn, command, completion code and checksum.
    if (ibe->inpos < 5) {
        fprintf(stderr, "IPMI (%s): msg too short\n", "handle_msg");
        return;
    }
    if (ibe->input_overflow) {
        // An overlong response is cut to its header and given an error code. Its checksum cannot
        // be tested, because the tail was not kept.
        ibe->inbuf[3] = 0xC6;  // request data truncated
        ibe->inpos = 4;
    } else if (ipmb_checksum(ibe->inbuf, ibe->inpos, 0) != 0) {
        fprintf(stderr, "IPMI (%s): msg checksum failure\n", "handle_msg");
        return;
    } else {
        ibe->inpos--;  // drop the checksum
    }
    timer_del(&ibe->timer);
    ibe->waiting_rsp = false;
    if (s) {
        // The id is passed separately, so a 5-byte frame, 4 without its checksum, gives the
        // interface 3 bytes.
        intf_class(ibe)->handle_rsp(s, ibe->inbuf[0], ibe->inbuf + 1, ibe->inpos - 1);
    }
}

int can_receive(void *)
{
    return 1;
}

// The parser's state lives in the device and not in this call, so a frame may arrive split over
// several calls.
void receive(void *opaque, const uint8_t *buf, int size)
{
    ExternBmc *ibe = (ExternBmc *)opaque;
    for (int i = 0; i < size; i++) {
        uint8_t ch = buf[i];
        switch (ch) {
        case VM_MSG_CHAR:
            handle_msg(ibe);
            ibe->input_overflow = false;
            ibe->inpos = 0;
            break;
        case VM_CMD_CHAR:
            if (ibe->input_overflow) {
                fprintf(stderr, "IPMI (%s): cmd in too many\n", "receive");
                ibe->input_overflow = false;
                ibe->inpos = 0;
            } else if (ibe->escape_pending) {
                fprintf(stderr, "IPMI (%s): cmd in escape\n", "receive");
                ibe->inpos = 0;
                ibe->escape_pending = false;
                ibe->input_overflow = false;
            } else if (ibe->inpos >= 1) {
                // An empty command frame does nothing, and of a longer one only the first byte is
                // used. Resetting inpos leaves that byte in inbuf.
                ibe->inpos = 0;
                handle_hw_op(ibe, ibe->inbuf[0]);
            }
            break;
        case VM_ESCAPE_CHAR:
            ibe->escape_pending = true;
            break;
        default:
            if (ibe->escape_pending) {
                ibe->escape_pending = false;
                ch &= (uint8_t)~0x10;
            }
            if (!ibe->input_overflow) {
                if (ibe->inpos >= sizeof(ibe->inbuf)) {
                    ibe->input_overflow = true;
                } else {
                    ibe->inbuf[ibe->inpos++] = ch;
                }
            }
            break;
        }
    }
}

void chr_event(void *opaque, ChardevEvent event)
{
    ExternBmc *ibe = (ExternBmc *)opaque;
    IPMIInterface *s = ibe->parent.intf;
    switch (event) {
    case CHARDEV_EVENT_OPENED: {
        ibe->connected = true;
        // A connection made at start-up opens before the interface binds
        // this BMC; the machine's own operations answer then.
        int (*hw_op)(IPMIInterface *, IpmiHwOp, int) = s ? intf_class(ibe)->do_hw_op : ipmi_do_hw_op;
        // Interrupt and attention control are offered unconditionally; the rest are found by
        // probing with checkonly set. With ipmi_do_hw_op the four probes return 0 and the byte
        // becomes 0x3F.
        uint8_t caps = VM_CAPABILITIES_IRQ | VM_CAPABILITIES_ATTN;
        static const struct {
            IpmiHwOp op;
            uint8_t cap;
        } cap_ops[] = {
            {IPMI_POWEROFF_CHASSIS, VM_CAPABILITIES_POWER},
            {IPMI_RESET_CHASSIS, VM_CAPABILITIES_RESET},
            {IPMI_SEND_NMI, VM_CAPABILITIES_NMI},
            {IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP, VM_CAPABILITIES_GRACEFUL_SHUTDOWN},
        };
        for (const auto &c : cap_ops) {
            if (hw_op(s, c.op, 1) == 0) {
                caps |= c.cap;
            }
        }
        // A request frame still unsent is replaced: it was answered 0xD2
        // when the connection went.
        const uint8_t hello[] = {VM_CMD_VERSION, VM_PROTOCOL_VERSION, VM_CMD_CHAR,
                                 VM_CMD_CAPABILITIES, caps, VM_CMD_CHAR};
        // The contents need no escaping: neither the opcodes, the version nor a capability byte of
        // at most 0x3F can equal a framing value. A reset notice that is still due follows these
        // two frames.
        memcpy(ibe->outbuf, hello, sizeof(hello));
        ibe->outlen = sizeof(hello);
        ibe->outpos = 0;
        ibe->sending_command = true;
        continue_send(ibe);
        break;
    }
    case CHARDEV_EVENT_CLOSED:
        if (!ibe->connected) {
            return;
        }
        ibe->connected = false;
        if (s) {
            intf_class(ibe)->set_atn(s, 0, 0);
        }
        // A request is owed an answer both while its response is awaited and while its frame is
        // only partly written. An unsent command frame is just dropped.
        if (ibe->waiting_rsp || (ibe->outlen && !ibe->sending_command)) {
            // Emptied first, or a request issued from inside handle_rsp would be refused as busy
            // instead of getting 0xD2.
            ibe->outlen = 0;
            ibe->outpos = 0;
            answer_error(ibe, ibe->pending[0], ibe->pending[1], ibe->pending[2], 0xD2);
        }
        ibe->outlen = 0;
        ibe->outpos = 0;
        ibe->sending_command = false;
        timer_del(&ibe->timer);
        break;
    default:
        break;
    }
}

void extern_handle_reset(IPMIBmc *b)
{
    ExternBmc *ibe = IPMI_BMC_EXTERN(b);
    // Only recorded here: the notice follows a frame still in outbuf, and without a peer it waits
    // for the next connection.
    ibe->send_reset = true;
    continue_send(ibe);
}

void extern_realize(DeviceState *dev, Error **errp)
{
    ExternBmc *ibe = IPMI_BMC_EXTERN(dev);
    if (!yavo_chr_fe_backend_connected(&ibe->chr)) {
        error_setg(errp, "IPMI external bmc requires chardev attribute");
        return;
    }
    yavo_chr_fe_set_handlers_full(&ibe->chr, can_receive, receive, chr_event, nullptr, ibe, nullptr, true, true);
}

int extern_post_load(void *opaque, int)
{
    ExternBmc *ibe = (ExternBmc *)opaque;
    if (ibe->waiting_rsp) {
        answer_error(ibe, ibe->pending[0], ibe->pending[1], ibe->pending[2], 0xD2);
    }
    return 0;
}

const SavedStateField vmstate_extern_fields[] = {
    vmstate_field("send_reset", offsetof(ExternBmc, send_reset), 1, &vmstate_info_bool),
    vmstate_field("waiting_rsp", offsetof(ExternBmc, waiting_rsp), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipmi_bmc_extern = {
    .name = TYPE_IPMI_BMC_EXTERN,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = extern_post_load,
    .fields = vmstate_extern_fields,
};

void extern_init(Object *obj)
{
    ExternBmc *ibe = IPMI_BMC_EXTERN(obj);
    timer_init_ns(&ibe->timer, YAVO_CLOCK_VIRTUAL, extern_timeout, ibe);
}

void extern_finalize(Object *obj)
{
    ExternBmc *ibe = IPMI_BMC_EXTERN(obj);
    timer_del(&ibe->timer);
    timer_deinit(&ibe->timer);
}

const DeviceProperty extern_properties[] = {
    DEFINE_PROP_CHR("chardev", ExternBmc, chr),
};

void extern_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIBmcClass *bk = IPMI_BMC_CLASS(oc);
    bk->handle_command = extern_handle_command;
    bk->handle_reset = extern_handle_reset;
    dc->hotpluggable = false;
    dc->user_creatable = true;
    dc->realize = extern_realize;
    dc->vmsd = &vmstate_ipmi_bmc_extern;
    device_class_set_props(dc, extern_properties);
}

void extern_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_IPMI_BMC_EXTERN,
        .parent = TYPE_IPMI_BMC,
        .instance_size = sizeof(ExternBmc),
        .instance_init = extern_init,
        .instance_finalize = extern_finalize,
        .class_init = extern_class_init,
    };
    type_register_static(&info);
}

} // namespace

type_init(extern_register_types)
