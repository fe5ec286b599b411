// "vmmouse": the absolute pointer of VMware's guest tools. It answers three
// commands of the backdoor port (status, command, data) and keeps a queue of
// four-word pointer packets; the guest learns that packets wait through an
// ordinary PS/2 mouse interrupt, which the mouse asks of the i8042.
#include <errno.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/vmport.h"
#include "hw/input/pckbd.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Turns host pointer events into four-word packets that a guest pulls through backdoor port
// commands. Input events only update x, y, dz and buttons; the sync callback packs them into the
// queue and then asks the i8042 for a mouse event. One read function serves all three commands,
// taking its arguments from the calling vCPU's registers and writing the results back there. A
// status of 0xFFFF means disabled with no input handler registered, 0 means enabled. The guest has
// to send the read-id command before a mode request, because mode requests are ignored while
// status is nonzero.
#define TYPE_VMMOUSE "vmmouse"

// Counted in 32-bit words, not packets: 1024 words hold 256 packets.
#define VMMOUSE_QUEUE_SIZE 1024

#define VMMOUSE_READ_ID 0x45414552
#define VMMOUSE_DISABLE 0x000000F5
#define VMMOUSE_REQUEST_RELATIVE 0x4C455252
#define VMMOUSE_REQUEST_ABSOLUTE 0x53424152

#define VMMOUSE_VERSION 0x3442554A

#define VMMOUSE_RELATIVE_PACKET 0x00010000
#define VMMOUSE_LEFT_BUTTON 0x20
#define VMMOUSE_RIGHT_BUTTON 0x10
#define VMMOUSE_MIDDLE_BUTTON 0x08

typedef struct Vmmouse {
    IsaDevice parent_obj;
    uint32_t queue[VMMOUSE_QUEUE_SIZE];
    int32_t queue_size;
    // Number of valid words, the oldest at queue[0].
    uint16_t nb_queue;
    uint16_t status;
    uint8_t absolute;
    // Null while unregistered, which is also what keeps the handler from being registered twice.
    InputHandlerState *handler;
    // In relative mode x and y are sums of movement since the last packet; in absolute mode they
    // are the last position, 0 to 0xFFFF.
    int32_t x, y, dz;
    bool buttons[INPUT_BUTTON_COUNT];
    IsaKbdState *i8042;
} Vmmouse;

#define VMMOUSE(obj) OBJECT_CHECK(Vmmouse, (obj), TYPE_VMMOUSE)

// The registers a command reads and writes, in this order.
enum { R_A, R_B, R_C, R_D, R_SI, R_DI, R_COUNT };
const int reg_index[R_COUNT] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI};

// Only records state, so several events can merge into one packet; vmmouse_input_sync makes the
// result visible to the guest.
void vmmouse_input_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    Vmmouse *s = VMMOUSE(dev);
    switch (evt->type) {
    case INPUT_KIND_REL:
        if (evt->code == INPUT_AXIS_X) {
            s->x += (int32_t)evt->value;
        } else if (evt->code == INPUT_AXIS_Y) {
            s->y += (int32_t)evt->value;
        }
        break;
    case INPUT_KIND_ABS:
        if (evt->code == INPUT_AXIS_X || evt->code == INPUT_AXIS_Y) {
            // Stretches the input layer's range to 16 bits: an event value of 32767 becomes
            // 0xFFFF.
            int v = yavo_input_scale_axis((int)evt->value, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX, 0, 0xFFFF);
            (evt->code == INPUT_AXIS_X ? s->x : s->y) = v;
        }
        break;
    case INPUT_KIND_BTN:
        // The code indexes buttons below, so anything past the array is ignored.
        if (evt->code >= INPUT_BUTTON_COUNT) {
            break;
        }
        // Only the press counts, so one wheel step with its release changes dz by one. Up is
        // negative and reaches the guest as 0xFFFFFFFF.
        if (evt->down && evt->code == INPUT_BUTTON_WHEEL_UP) {
            s->dz--;
        } else if (evt->down && evt->code == INPUT_BUTTON_WHEEL_DOWN) {
            s->dz++;
        }
        s->buttons[evt->code] = evt->down;
        break;
    default:
        break;
    }
}

void vmmouse_input_sync(DeviceState *dev)
{
    Vmmouse *s = VMMOUSE(dev);
    // A packet goes in whole or not at all: with 1024 words the last one accepted starts at word
    // 1020. Returning here keeps x, y and dz, so undelivered relative motion is carried into the
    // next packet that fits.
    if (s->nb_queue > s->queue_size - 4) {
        return;  // the guest does not read: drop the packet
    }
    uint32_t buttons = 0;
    if (s->buttons[INPUT_BUTTON_LEFT]) buttons |= VMMOUSE_LEFT_BUTTON;
    if (s->buttons[INPUT_BUTTON_RIGHT]) buttons |= VMMOUSE_RIGHT_BUTTON;
    if (s->buttons[INPUT_BUTTON_MIDDLE]) buttons |= VMMOUSE_MIDDLE_BUTTON;
    // The mode shares the first word with the buttons: the right button in relative mode gives
    // 0x10010.
    if (!s->absolute) buttons |= VMMOUSE_RELATIVE_PACKET;
    s->queue[s->nb_queue++] = buttons;
    s->queue[s->nb_queue++] = (uint32_t)s->x;
    s->queue[s->nb_queue++] = (uint32_t)s->y;
    s->queue[s->nb_queue++] = (uint32_t)s->dz;
    s->dz = 0;
    // Relative motion is used up by the packet, while an absolute position stays valid and is
    // repeated by a later packet that only changes a button.
    if (!s->absolute) {
        s->x = s->y = 0;
    }
    i8042_isa_mouse_fake_event(s->i8042);
}

// Both modes share the same callbacks; only the event mask differs, so a handler receives motion
// of its own mode.
const InputHandlerOps vmmouse_rel_handler = {"vmmouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
                                             vmmouse_input_event, vmmouse_input_sync};
const InputHandlerOps vmmouse_abs_handler = {"vmmouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
                                             vmmouse_input_event, vmmouse_input_sync};

void vmmouse_remove_handler(Vmmouse *s)
{
    if (s->handler) {
        yavo_input_handler_unregister(s->handler);
        s->handler = nullptr;
    }
}

// The mode is read only at registration. After a change of s->absolute the old handler has to be
// removed first, or this does nothing and the old event mask stays.
void vmmouse_install_handler(Vmmouse *s)
{
    if (!s->handler) {
        s->handler = yavo_input_handler_register(DEVICE(s), s->absolute ? &vmmouse_abs_handler : &vmmouse_rel_handler);
        yavo_input_handler_activate(s->handler);
    }
}

// Switches mode by dropping the handler and registering the other one. A request for the current
// mode just makes sure that a handler exists.
void vmmouse_update_handler(Vmmouse *s, int absolute)
{
    if (s->status != 0) {
        return;
    }
    if (s->absolute != absolute) {
        s->absolute = (uint8_t)absolute;
        // A position of the old mode is no move in the new one.
        s->x = s->y = 0;
        vmmouse_remove_handler(s);
    }
    vmmouse_install_handler(s);
}

// Stops new packets by removing the handler. Words already queued stay there and can still be
// read.
void vmmouse_disable(Vmmouse *s)
{
    s->status = 0xFFFF;
    vmmouse_remove_handler(s);
}

// Enables the device and queues the version word as its reply, so on an empty queue the next
// status read gives 0x00000001. With a full queue it does neither. The mode is whichever was set
// last.
void vmmouse_read_id(Vmmouse *s)
{
    if (s->nb_queue == s->queue_size) {
        return;
    }
    s->queue[s->nb_queue++] = VMMOUSE_VERSION;
    s->status = 0;
    vmmouse_install_handler(s);
}

// The data command: COUNT queued words into DATA[0..COUNT).
void vmmouse_data(Vmmouse *s, uint32_t *data, uint32_t count)
{
    // At most six words fit, one for each register in reg_index. A request for none, for seven, or
    // for more than is queued disables the mouse and leaves the caller's registers as they were.
    if (count == 0 || count > 6 || count > s->nb_queue) {
        yavo_log_mask(LOG_GUEST_ERROR, "vmmouse: driver requested too much data %d\n", (int)count);
        vmmouse_disable(s);
        return;
    }
    memcpy(data, s->queue, count * sizeof(uint32_t));
    // The count is lowered first because the move below needs the number of words left: with 8
    // queued and 4 read, words 4 to 7 move to the front.
    s->nb_queue = (uint16_t)(s->nb_queue - count);
    memmove(s->queue, &s->queue[count], s->nb_queue * sizeof(uint32_t));
}

// Works on a copy of the six registers and writes all of them back at the end, so a register that
// a command doesn't set keeps its low 32 bits.
uint32_t vmmouse_ioport_read(void *opaque, uint32_t)
{
    Vmmouse *s = VMMOUSE(opaque);
    X86CpuArchState *env = &X86_CPU(current_cpu)->env;
    uint32_t data[R_COUNT];
    for (int i = 0; i < R_COUNT; i++) {
        data[i] = (uint32_t)env->regs[reg_index[i]];
    }
    uint32_t command = data[R_C] & 0xFFFF;
    switch (command) {
    case VMPORT_CMD_VMMOUSE_STATUS:
        // Status in the high half, queued words in the low half: 0xFFFF0000 is disabled and empty,
        // 0x00000004 is enabled with one packet waiting.
        data[R_A] = (uint32_t)s->status << 16 | s->nb_queue;
        break;
    case VMPORT_CMD_VMMOUSE_COMMAND:
        switch (data[R_B]) {
        case VMMOUSE_DISABLE:
            vmmouse_disable(s);
            break;
        case VMMOUSE_READ_ID:
            vmmouse_read_id(s);
            break;
        case VMMOUSE_REQUEST_RELATIVE:
            vmmouse_update_handler(s, 0);
            break;
        case VMMOUSE_REQUEST_ABSOLUTE:
            vmmouse_update_handler(s, 1);
            break;
        default:
            yavo_log_mask(LOG_GUEST_ERROR, "vmmouse: unknown command %llx\n", (unsigned long long)data[R_B]);
            break;
        }
        break;
    case VMPORT_CMD_VMMOUSE_DATA:
        // The count travels by value, since the copy overwrites data[R_B] as soon as two words are
        // read.
        vmmouse_data(s, data, data[R_B]);
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "vmmouse: unknown command %x\n", command);
        break;
    }
    for (int i = 0; i < R_COUNT; i++) {
        env->regs[reg_index[i]] = data[i];
    }
    return data[R_A];
}

// Leaves the mouse disabled, so the guest has to send the read-id command again after each reset.
void vmmouse_reset(DeviceState *dev)
{
    Vmmouse *s = VMMOUSE(dev);
    s->queue_size = VMMOUSE_QUEUE_SIZE;
    s->nb_queue = 0;
    vmmouse_disable(s);
}

void vmmouse_realizefn(DeviceState *dev, Error **errp)
{
    Vmmouse *s = VMMOUSE(dev);
    if (!s->i8042) {
        error_setg(errp, "'i8042' link is not set");
        return;
    }
    // vmport_register asserts that a port exists, so this check turns a wrong configuration into
    // an error message instead of an abort.
    if (!vmport_exists()) {
        error_setg(errp, "vmmouse needs a machine with vmport");
        return;
    }
    s->queue_size = VMMOUSE_QUEUE_SIZE;
    vmport_register(VMPORT_CMD_VMMOUSE_STATUS, vmmouse_ioport_read, s);
    vmport_register(VMPORT_CMD_VMMOUSE_COMMAND, vmmouse_ioport_read, s);
    vmport_register(VMPORT_CMD_VMMOUSE_DATA, vmmouse_ioport_read, s);
}

// The handler pointer isn't part of the stream and is rebuilt from status and absolute. Any
// existing handler goes first because it may belong to the other mode.
int vmmouse_post_load(void *opaque, int)
{
    Vmmouse *s = VMMOUSE(opaque);
    // The count comes from the stream: never past the queue.
    if (s->nb_queue > s->queue_size) {
        return -EINVAL;
    }
    vmmouse_remove_handler(s);
    if (s->status == 0) {
        vmmouse_install_handler(s);
    }
    return 0;
}

// Movement not yet packed and the button states are not among the saved fields.
const SavedStateField vmmouse_fields[] = {
    vmstate_field("queue_size", offsetof(Vmmouse, queue_size), 4, &vmstate_info_int32_equal),
    vmstate_field("queue", offsetof(Vmmouse, queue), 4, &vmstate_info_uint32, VMS_ARRAY, 0, VMMOUSE_QUEUE_SIZE),
    vmstate_field("nb_queue", offsetof(Vmmouse, nb_queue), 2, &vmstate_info_uint16),
    vmstate_field("status", offsetof(Vmmouse, status), 2, &vmstate_info_uint16),
    vmstate_field("absolute", offsetof(Vmmouse, absolute), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_vmmouse = {
    .name = "vmmouse",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = vmmouse_post_load,
    .fields = vmmouse_fields,
};

const DeviceProperty vmmouse_properties[] = {
    DEFINE_PROP_LINK("i8042", Vmmouse, i8042, TYPE_I8042, IsaKbdState *),
};

void vmmouse_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vmmouse_realizefn;
    device_class_set_legacy_reset(dc, vmmouse_reset);
    dc->vmsd = &vmstate_vmmouse;
    device_class_set_props(dc, vmmouse_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor vmmouse_info = {
    .name = TYPE_VMMOUSE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Vmmouse),
    .class_init = vmmouse_class_initfn,
};

void vmmouse_register_types(void)
{
    type_register_static(&vmmouse_info);
}

}  // namespace

type_init(vmmouse_register_types)
