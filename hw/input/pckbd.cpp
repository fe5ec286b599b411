// The i8042 keyboard controller and its two variants.
#include "hw/input/pckbd.h"

#include <stddef.h>

#include "hw/core/irq.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Emulates a keyboard controller whose single output buffer is shared by two PS/2 devices and the
// controller's own replies. Sources set bits in pending; kbd_update_irq picks one, marks the
// buffer full, records the choice in obsrc and drives the interrupt lines. kbd_read_data then
// empties the buffer and fetches the byte from the source that obsrc names. Commands that take an
// argument wait in write_cmd for the next data write. The ISA and MMIO devices are thin wrappers
// around the same I8042Controller and share its saved state description.
enum {
    KBD_STAT_OBF = 0x01,
    KBD_STAT_SELFTEST = 0x04,
    KBD_STAT_CMD = 0x08,
    KBD_STAT_UNLOCKED = 0x10,
    KBD_STAT_MOUSE_OBF = 0x20,
};
// Bits of the mode byte, which command 0x20 reads and 0x60 writes. The two disable bits double as
// pending bits below, so their values cannot be moved alone.
enum {
    KBD_MODE_KBD_INT = 0x01,
    KBD_MODE_MOUSE_INT = 0x02,
    KBD_MODE_DISABLE_KBD = 0x10,
    KBD_MODE_DISABLE_MOUSE = 0x20,
    KBD_MODE_KCC = 0x40,
};
enum {
    KBD_OUT_RESET = 0x01,
    KBD_OUT_A20 = 0x02,
    KBD_OUT_OBF = 0x10,
    KBD_OUT_MOUSE_OBF = 0x20,
    KBD_OUT_ONES = 0xcc,
};
// Source of the byte in the buffer. It counts only while KBD_STAT_OBF is set, and kbd_update_irq
// writes it whenever it fills the buffer, so kbd_reset need not clear it.
enum {
    KBD_OBSRC_KBD = 0x01,
    KBD_OBSRC_MOUSE = 0x02,
    KBD_OBSRC_CTRL = 0x04,
};
// The device bits reuse the disable bits so that kbd_pending can mask them with mode: pending 0x30
// with mode 0x13 leaves 0x20, so the keyboard is held back and the mouse passes. The control bits
// must differ from those two, because replies have to get through even when both devices are
// disabled.
enum {
    KBD_PENDING_CTRL_KBD = 0x04,
    KBD_PENDING_CTRL_MOUSE = 0x08,
    KBD_PENDING_KBD = KBD_MODE_DISABLE_KBD,
    KBD_PENDING_MOUSE = KBD_MODE_DISABLE_MOUSE,
};
// This is KBD_OUT_RESET, KBD_OUT_A20 and KBD_OUT_ONES together (0x01 | 0x02 | 0xcc): no reset, A20
// open, buffer bits clear.
constexpr uint8_t KBD_OUTPORT_DEFAULT = 0xcf;
constexpr int KBD_THROTTLE_US = 1000;

uint8_t kbd_pending(I8042Controller *s)
{
    if (s->extended_state) {
        return s->pending & (~s->mode | ~(KBD_PENDING_KBD | KBD_PENDING_MOUSE));
    }
    // Without extended state a disabled device can still fill the buffer; for the keyboard,
    // kbd_update_irq_lines then keeps the interrupt line low.
    return s->pending;
}

// Works out both levels afresh from status and mode, so it can follow a change of either. Status
// 0x39 with mode 0x03 raises the mouse line and lowers the keyboard line. The keyboard line also
// needs its interface enabled, while the mouse line depends on its interrupt bit alone.
void kbd_update_irq_lines(I8042Controller *s)
{
    int irq_kbd = 0, irq_mouse = 0;
    if (s->status & KBD_STAT_OBF) {
        if (s->status & KBD_STAT_MOUSE_OBF) {
            irq_mouse = (s->mode & KBD_MODE_MOUSE_INT) != 0;
        } else {
            irq_kbd = (s->mode & KBD_MODE_KBD_INT) && !(s->mode & KBD_MODE_DISABLE_KBD);
        }
    }
    yavo_set_irq(s->irqs[0], irq_kbd);
    yavo_set_irq(s->irqs[1], irq_mouse);
}

// Rebuilds the buffer flags from pending, which could switch the source of a byte the guest has
// not read yet; the input paths therefore go through kbd_safe_update_irq. No byte is fetched here:
// it stays with its source until kbd_read_data.
void kbd_update_irq(I8042Controller *s)
{
    uint8_t pending = kbd_pending(s);
    s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    s->outport &= ~(KBD_OUT_OBF | KBD_OUT_MOUSE_OBF);
    if (pending) {
        s->status |= KBD_STAT_OBF;
        s->outport |= KBD_OUT_OBF;
        // Controller replies go before device bytes, and the keyboard before the mouse. With
        // pending 0x34 the reply is offered first, then the keyboard, and the mouse last.
        if (pending & KBD_PENDING_CTRL_KBD) {
            s->obsrc = KBD_OBSRC_CTRL;
        } else if (pending & KBD_PENDING_CTRL_MOUSE) {
            s->status |= KBD_STAT_MOUSE_OBF;
            s->outport |= KBD_OUT_MOUSE_OBF;
            s->obsrc = KBD_OBSRC_CTRL;
        } else if (pending & KBD_PENDING_KBD) {
            s->obsrc = KBD_OBSRC_KBD;
        } else {
            s->status |= KBD_STAT_MOUSE_OBF;
            s->outport |= KBD_OUT_MOUSE_OBF;
            s->obsrc = KBD_OBSRC_MOUSE;
        }
    }
    kbd_update_irq_lines(s);
}

void kbd_safe_update_irq(I8042Controller *s)
{
    // A full buffer waits for the next read; a running throttle timer will
    // update when it expires.
    if (s->status & KBD_STAT_OBF) {
        return;
    }
    if (s->throttle_timer_made && timer_pending(&s->throttle_timer)) {
        return;
    }
    if (kbd_pending(s)) {
        kbd_update_irq(s);
    }
}

// Ends the quiet period that a keyboard read starts. Whatever arrived meanwhile was only recorded
// in pending and is offered now.
void kbd_throttle_timeout(void *opaque)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if (kbd_pending(s)) {
        kbd_update_irq(s);
    }
}

// The level is recorded even while the buffer is full or the interface disabled, so the byte is
// offered later instead of being lost. A low level clears the pending bit but does not empty a
// full buffer. kbd_update_aux_irq does the same for the mouse.
void kbd_update_kbd_irq(void *opaque, int, int level)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if (level) {
        s->pending |= KBD_PENDING_KBD;
    } else {
        s->pending &= ~KBD_PENDING_KBD;
    }
    kbd_safe_update_irq(s);
}

void kbd_update_aux_irq(void *opaque, int, int level)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if (level) {
        s->pending |= KBD_PENDING_MOUSE;
    } else {
        s->pending &= ~KBD_PENDING_MOUSE;
    }
    kbd_safe_update_irq(s);
}

// Hands the guest a byte from the controller itself; with aux it appears to come from the mouse.
void kbd_queue(I8042Controller *s, int b, bool aux)
{
    if (s->extended_state) {
        // There is room for one reply: a second one queued before the guest reads replaces the
        // first, and at most one of the two control bits stays set.
        s->cbdata = (uint8_t)b;
        s->pending &= ~(KBD_PENDING_CTRL_KBD | KBD_PENDING_CTRL_MOUSE);
        s->pending |= aux ? KBD_PENDING_CTRL_MOUSE : KBD_PENDING_CTRL_KBD;
        kbd_safe_update_irq(s);
    } else if (aux) {
        ps2_queue(&s->ps2mouse.parent_obj, b);
    } else {
        ps2_queue(&s->ps2kbd.parent_obj, b);
    }
}

// Bit 1 drives A20 and a clear bit 0 requests a reset. So 0xcf opens the gate and keeps running,
// 0xcd closes it, and 0xfe opens it and resets the machine.
void outport_write(I8042Controller *s, uint8_t val)
{
    s->outport = val;
    yavo_set_irq(s->a20_out, (val >> 1) & 1);
    if (!(val & KBD_OUT_RESET)) {
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

uint32_t kbd_read_status(I8042Controller *s)
{
    // Reading the status changes nothing, so the guest can poll it freely.
    return s->status;
}

void kbd_write_command(I8042Controller *s, uint64_t val)
{
    // The pulse commands: an even value pulls the reset line.
    if (val >= 0xf0 && val <= 0xff) {
        // For example, 0xfe requests a reset, while 0xff is accepted and does nothing.
        if (!(val & 1)) {
            yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return;
    }
    switch (val) {
    case 0x20:
        kbd_queue(s, s->mode, false);
        break;
    case 0x60:
    case 0xd1:
    case 0xd2:
    case 0xd3:
    case 0xd4:
        // These commands need an argument. The command waits here for the next data port write;
        // another one of this group sent before that replaces it.
        s->write_cmd = (uint8_t)val;
        break;
    case 0xa7:
        // This leaves a byte already in the buffer, and its interrupt, as they are. With extended
        // state, later mouse bytes are held back; 0xad works the same way for the keyboard.
        s->mode |= KBD_MODE_DISABLE_MOUSE;
        break;
    case 0xa8:
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        // A byte may have been held back while the interface was disabled, so the buffer is filled
        // from here instead of waiting for another change of the device's line.
        kbd_safe_update_irq(s);
        break;
    case 0xa9:
    case 0xab:
        kbd_queue(s, 0x00, false);
        break;
    case 0xaa:
        // The self-test bit stays set until kbd_reset. After a reset, status goes from 0x18 to
        // 0x1c, then to 0x1d once the reply is in the buffer.
        s->status |= KBD_STAT_SELFTEST;
        kbd_queue(s, 0x55, false);
        break;
    case 0xad:
        s->mode |= KBD_MODE_DISABLE_KBD;
        break;
    case 0xae:
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        kbd_safe_update_irq(s);
        break;
    case 0xc0:
        kbd_queue(s, 0x80, false);
        break;
    case 0xd0:
        kbd_queue(s, s->outport, false);
        break;
    case 0xdd:
        yavo_set_irq(s->a20_out, 0);
        // The stored copy has to follow the line, since command 0xd0 reads it back and the saved
        // state is based on it.
        s->outport &= ~KBD_OUT_A20;
        break;
    case 0xdf:
        yavo_set_irq(s->a20_out, 1);
        s->outport |= KBD_OUT_A20;
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "unsupported keyboard cmd=0x%02llx\n", (unsigned long long)val);
        break;
    }
}

// With an empty buffer this returns the previous byte again and changes nothing.
uint32_t kbd_read_data(I8042Controller *s)
{
    if (s->status & KBD_STAT_OBF) {
        // The buffer is emptied and the lines lowered before the source is read. If that read
        // makes the PS/2 device signal again, kbd_safe_update_irq must find the buffer empty, or
        // it would not offer the next byte.
        s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
        s->outport &= ~(KBD_OUT_OBF | KBD_OUT_MOUSE_OBF);
        kbd_update_irq_lines(s);
        switch (s->obsrc) {
        case KBD_OBSRC_KBD:
            if (s->throttle_timer_made) {
                // Started before the device is read, so that a byte signalled during the read
                // already finds the timer running and waits. Clock and timer both count
                // microseconds: a read at 5000 sets the expiry to 6000.
                timer_mod(&s->throttle_timer, yavo_clock_get_us(YAVO_CLOCK_VIRTUAL) + KBD_THROTTLE_US);
            }
            s->obdata = (uint8_t)ps2_read_data(&s->ps2kbd.parent_obj);
            break;
        case KBD_OBSRC_MOUSE:
            s->obdata = (uint8_t)ps2_read_data(&s->ps2mouse.parent_obj);
            break;
        case KBD_OBSRC_CTRL:
            s->obdata = s->cbdata;
            s->pending &= ~(KBD_PENDING_CTRL_KBD | KBD_PENDING_CTRL_MOUSE);
            // A reply has no device line that could announce what comes next, so the other pending
            // sources are offered from here.
            if (kbd_pending(s)) {
                kbd_update_irq(s);
            }
            break;
        default:
            break;
        }
    }
    return s->obdata;
}

void kbd_write_data(I8042Controller *s, uint64_t val64)
{
    uint8_t val = (uint8_t)val64;
    // The last command decides what the byte means; with none waiting it goes to the keyboard.
    // write_cmd is cleared after the switch in every case, so a command takes exactly one byte.
    switch (s->write_cmd) {
    case 0:
        ps2_write_keyboard(&s->ps2kbd, val);
        // Talking to the keyboard enables it again.
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        kbd_safe_update_irq(s);
        break;
    case 0x60:
        s->mode = val;
        ps2_keyboard_set_translation(&s->ps2kbd, (val & KBD_MODE_KCC) != 0);
        // New interrupt enable bits act at once on a byte already in the buffer. The second call
        // then fills an empty buffer with what a cleared disable bit has released. Writing 0x47,
        // for example, turns on both interrupts, both interfaces and translation.
        kbd_update_irq_lines(s);
        kbd_safe_update_irq(s);
        break;
    case 0xd1:
        outport_write(s, val);
        break;
    case 0xd2:
        kbd_queue(s, val, false);
        break;
    case 0xd3:
        kbd_queue(s, val, true);
        break;
    case 0xd4:
        ps2_write_mouse(&s->ps2mouse, val);
        // As with the keyboard, sending the mouse a byte enables its interface, so that its answer
        // is not held back.
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        kbd_safe_update_irq(s);
        break;
    default:
        break;
    }
    s->write_cmd = 0;
}

// Resets the controller alone; the PS/2 devices have their own reset. Status becomes 0x18 with the
// buffer empty, so both lines have to go low. A timer left running would delay the first byte
// after the reset.
void kbd_reset(I8042Controller *s)
{
    s->mode = KBD_MODE_KBD_INT | KBD_MODE_MOUSE_INT;
    s->status = KBD_STAT_CMD | KBD_STAT_UNLOCKED;
    s->outport = KBD_OUTPORT_DEFAULT;
    s->pending = 0;
    yavo_set_irq(s->irqs[0], 0);
    yavo_set_irq(s->irqs[1], 0);
    if (s->throttle_timer_made) {
        timer_del(&s->throttle_timer);
    }
}

// ---- saved state ----

uint8_t kbd_outport_default(I8042Controller *s)
{
    // The outport value that status alone implies. kbd_outport_needed saves the real one only if
    // it differs: with a keyboard byte waiting, 0xdf is implied and left out, while 0xdd, with A20
    // closed, is saved.
    return KBD_OUTPORT_DEFAULT | ((s->status & KBD_STAT_OBF) ? KBD_OUT_OBF : 0) |
           ((s->status & KBD_STAT_MOUSE_OBF) ? KBD_OUT_MOUSE_OBF : 0);
}

bool kbd_outport_needed(void *opaque)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    return s->outport != kbd_outport_default(s);
}

// Tells kbd_post_load that outport was loaded and must not be replaced by the implied value.
int kbd_outport_post_load(void *opaque, int)
{
    static_cast<I8042Controller *>(opaque)->outport_present = true;
    return 0;
}

const SavedStateField kbd_outport_fields[] = {
    vmstate_field("outport", offsetof(I8042Controller, outport), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_kbd_outport = {
    .name = "pckbd_outport",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = kbd_outport_post_load,
    .needed = kbd_outport_needed,
    .fields = kbd_outport_fields,
};

bool kbd_extended_state_needed(void *opaque)
{
    return static_cast<I8042Controller *>(opaque)->extended_state;
}

int kbd_extended_state_pre_save(void *opaque)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    // Only the fact that the timer was running is saved, as bit 0; the time left is not.
    s->migration_flags = (s->throttle_timer_made && timer_pending(&s->throttle_timer)) ? 1 : 0;
    return 0;
}

int kbd_extended_state_post_load(void *opaque, int)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if ((s->migration_flags & 1) && kbd_pending(s)) {
        kbd_update_irq(s);
    }
    // Keeps kbd_post_load from deriving obsrc from status, which would overwrite the loaded value.
    s->extended_state_loaded = true;
    return 0;
}

// A controller reply looks just like a device byte in status, so its source and value have to be
// saved separately.
const SavedStateField kbd_extended_fields[] = {
    vmstate_field("migration_flags", offsetof(I8042Controller, migration_flags), 4, &vmstate_info_uint32),
    vmstate_field("obsrc", offsetof(I8042Controller, obsrc), 4, &vmstate_info_uint32),
    vmstate_field("obdata", offsetof(I8042Controller, obdata), 1, &vmstate_info_uint8),
    vmstate_field("cbdata", offsetof(I8042Controller, cbdata), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_kbd_extended_state = {
    .name = "pckbd/extended_state",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = kbd_extended_state_post_load,
    .pre_save = kbd_extended_state_pre_save,
    .needed = kbd_extended_state_needed,
    .fields = kbd_extended_fields,
};

// Puts the value to save in pending_tmp and leaves pending untouched, since the machine may go on
// running. Without extended state the saved form is 0x01 for the keyboard and 0x02 for the mouse,
// so pending 0x30 is saved as 0x03.
int kbd_pre_save(void *opaque)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if (s->extended_state) {
        s->pending_tmp = s->pending;
    } else {
        s->pending_tmp = ((s->pending & KBD_PENDING_KBD) ? 0x01 : 0) | ((s->pending & KBD_PENDING_MOUSE) ? 0x02 : 0);
    }
    return 0;
}

// An absent subsection changes nothing, so flags left over from an earlier load must be cleared
// first.
int kbd_pre_load(void *opaque)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    s->outport_present = false;
    s->extended_state_loaded = false;
    return 0;
}

// Relies on the subsections having been loaded already: their flags show which values arrived and
// which must be worked out here.
int kbd_post_load(void *opaque, int)
{
    I8042Controller *s = static_cast<I8042Controller *>(opaque);
    if (!s->outport_present) {
        s->outport = kbd_outport_default(s);
    }
    s->pending = s->pending_tmp;
    if (!s->extended_state_loaded) {
        // Without the extended section, the source can only be taken from status, as one of the
        // two devices. The saved device bits are then turned into the internal ones, so 0x03 grows
        // to 0x33.
        s->obsrc = (s->status & KBD_STAT_OBF)
                       ? ((s->status & KBD_STAT_MOUSE_OBF) ? KBD_OBSRC_MOUSE : KBD_OBSRC_KBD)
                       : 0;
        if (s->pending & 0x01) {
            s->pending |= KBD_PENDING_KBD;
        }
        if (s->pending & 0x02) {
            s->pending |= KBD_PENDING_MOUSE;
        }
    }
    // Keeps only the internal bits, so 0x33 from the step above ends as 0x30.
    s->pending &= KBD_PENDING_CTRL_KBD | KBD_PENDING_CTRL_MOUSE | KBD_PENDING_KBD | KBD_PENDING_MOUSE;
    return 0;
}

const SavedStateField kbd_fields[] = {
    vmstate_field("write_cmd", offsetof(I8042Controller, write_cmd), 1, &vmstate_info_uint8),
    vmstate_field("status", offsetof(I8042Controller, status), 1, &vmstate_info_uint8),
    vmstate_field("mode", offsetof(I8042Controller, mode), 1, &vmstate_info_uint8),
    vmstate_field("pending_tmp", offsetof(I8042Controller, pending_tmp), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription *const kbd_subsections[] = {&vmstate_kbd_outport, &vmstate_kbd_extended_state,
                                                        nullptr};
const SavedStateDescription vmstate_kbd = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .pre_load = kbd_pre_load,
    .post_load = kbd_post_load,
    .pre_save = kbd_pre_save,
    .fields = kbd_fields,
    .subsections = kbd_subsections,
};

// Places the controller's fields at a given offset, so both device types save them through the
// same description.
SavedStateField nested_kbd(size_t offset)
{
    SavedStateField f = {};
    f.name = "kbd";
    f.offset = offset;
    f.size = sizeof(I8042Controller);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_kbd;
    return f;
}

const SavedStateField isa_kbd_fields[] = {nested_kbd(offsetof(IsaKbdState, kbd)), vmstate_end_of_fields()};
const SavedStateDescription vmstate_kbd_isa = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = isa_kbd_fields,
};

const SavedStateField mmio_kbd_fields[] = {nested_kbd(offsetof(MmioKbdState, kbd)), vmstate_end_of_fields()};
const SavedStateDescription vmstate_kbd_mmio = {
    .name = "pckbd-mmio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mmio_kbd_fields,
};

// ---- common set-up ----

void i8042_init_children(Object *obj, I8042Controller *s)
{
    object_initialize_child(obj, "ps2kbd", &s->ps2kbd, TYPE_PS2_KBD_DEVICE);
    object_initialize_child(obj, "ps2mouse", &s->ps2mouse, TYPE_PS2_MOUSE_DEVICE);
    ydev_init_gpio_out(DEVICE(obj), s->irqs, 2);
    // The handlers receive the controller, not the device, which lets both device types use them.
    // Of the outputs set up above, 0 is the keyboard interrupt and 1 the mouse interrupt, the
    // order kbd_update_irq_lines uses.
    ydev_init_gpio_in_named_with_opaque(DEVICE(obj), kbd_update_kbd_irq, s, "ps2-kbd-input-irq", 1);
    ydev_init_gpio_in_named_with_opaque(DEVICE(obj), kbd_update_aux_irq, s, "ps2-mouse-input-irq", 1);
}

// Each PS/2 device is realized before its output is wired to the controller's input. On failure
// the reason is in errp and the remaining steps are skipped.
bool i8042_realize_children(DeviceState *dev, I8042Controller *s, Error **errp)
{
    if (!sysbus_realize(SYS_BUS_DEVICE(&s->ps2kbd), errp)) {
        return false;
    }
    ydev_connect_gpio_out(DEVICE(&s->ps2kbd), 0, ydev_get_gpio_in_named(dev, "ps2-kbd-input-irq", 0));
    if (!sysbus_realize(SYS_BUS_DEVICE(&s->ps2mouse), errp)) {
        return false;
    }
    ydev_connect_gpio_out(DEVICE(&s->ps2mouse), 0, ydev_get_gpio_in_named(dev, "ps2-mouse-input-irq", 0));
    return true;
}

void i8042_unrealize_children(I8042Controller *s)
{
    ydev_unrealize(DEVICE(&s->ps2kbd));
    ydev_unrealize(DEVICE(&s->ps2mouse));
    // The timer's callback uses this controller, so it must not fire after the device is gone.
    if (s->throttle_timer_made) {
        timer_del(&s->throttle_timer);
    }
}

// ---- ISA ----

uint64_t isa_data_read(void *opaque, hwaddr, unsigned)
{
    return kbd_read_data(static_cast<I8042Controller *>(opaque));
}

void isa_data_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    kbd_write_data(static_cast<I8042Controller *>(opaque), val);
}

uint64_t isa_cmd_read(void *opaque, hwaddr, unsigned)
{
    return kbd_read_status(static_cast<I8042Controller *>(opaque));
}

void isa_cmd_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    kbd_write_command(static_cast<I8042Controller *>(opaque), val);
}

// Each port is one byte wide and handled in single bytes, so the handlers ignore address and size.
const MemoryRegionAccessOps i8042_data_ops = {
    .read = isa_data_read,
    .write = isa_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

const MemoryRegionAccessOps i8042_cmd_ops = {
    .read = isa_cmd_read,
    .write = isa_cmd_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

void i8042_initfn(Object *obj)
{
    IsaKbdState *isa = I8042(obj);
    I8042Controller *s = &isa->kbd;
    memory_region_init_io(&isa->io[0], obj, &i8042_data_ops, s, "i8042-data", 1);
    memory_region_init_io(&isa->io[1], obj, &i8042_cmd_ops, s, "i8042-cmd", 1);
    ydev_init_gpio_out_named(DEVICE(obj), &s->a20_out, "a20", 1);
    i8042_init_children(obj, s);
}

void i8042_realizefn(DeviceState *dev, Error **errp)
{
    IsaKbdState *isa = I8042(dev);
    IsaDevice *isadev = ISA_DEVICE(dev);
    I8042Controller *s = &isa->kbd;
    // The highest number accepted is ISA_NUM_IRQS - 1. Both checks come before the first
    // connection, so a refused value leaves nothing wired.
    if (isa->kbd_irq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"kbd-irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    if (isa->mouse_irq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"mouse-irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    isa_connect_gpio_out(isadev, 0, isa->kbd_irq);
    isa_connect_gpio_out(isadev, 1, isa->mouse_irq);
    isa_register_ioport(isadev, &isa->io[0], 0x60);
    isa_register_ioport(isadev, &isa->io[1], 0x64);
    if (!i8042_realize_children(dev, s, errp)) {
        return;
    }
    // Asking for the throttle without extended state is not an error: the device still comes up,
    // with a warning and no timer. The rest of the code tests throttle_timer_made, not the
    // property.
    if (isa->kbd_throttle && !s->throttle_timer_made) {
        if (!s->extended_state) {
            warn_report("i8042: can't enable kbd-throttle without extended-state, disabling kbd-throttle");
        } else {
            timer_init_full(&s->throttle_timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_US, 0, kbd_throttle_timeout, s);
            s->throttle_timer_made = true;
        }
    }
}

void i8042_unrealizefn(DeviceState *dev)
{
    IsaKbdState *isa = I8042(dev);
    for (MemoryRegion &mr : isa->io) {
        // A region without a container is not mapped anywhere and is skipped.
        if (mr.container) {
            memory_region_del_subregion(mr.container, &mr);
        }
    }
    i8042_unrealize_children(&isa->kbd);
}

void i8042_reset(DeviceState *dev)
{
    kbd_reset(&I8042(dev)->kbd);
}

const DeviceProperty i8042_properties[] = {
    DEFINE_PROP_BOOL("extended-state", IsaKbdState, kbd.extended_state, true),
    DEFINE_PROP_BOOL("kbd-throttle", IsaKbdState, kbd_throttle, false),
    DEFINE_PROP_UINT8("kbd-irq", IsaKbdState, kbd_irq, 1),
    DEFINE_PROP_UINT8("mouse-irq", IsaKbdState, mouse_irq, 12),
};

void i8042_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = i8042_realizefn;
    dc->unrealize = i8042_unrealizefn;
    dc->vmsd = &vmstate_kbd_isa;
    device_class_set_legacy_reset(dc, i8042_reset);
    device_class_set_props(dc, i8042_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

// ---- MMIO ----

uint64_t kbd_mm_readfn(void *opaque, hwaddr addr, unsigned)
{
    MmioKbdState *s = static_cast<MmioKbdState *>(opaque);
    // With the default mask, offset 0 is the data port and every other offset the status port.
    // With mask 4, offsets 0 to 3 are data and 4 to 7 status.
    return (addr & s->mask) ? kbd_read_status(&s->kbd) : kbd_read_data(&s->kbd);
}

void kbd_mm_writefn(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    MmioKbdState *s = static_cast<MmioKbdState *>(opaque);
    if (addr & s->mask) {
        // Accesses may be up to four bytes wide, but the controller expects one. Uncut, 0x1fe
        // would miss the pulse range in kbd_write_command and be logged as unsupported.
        kbd_write_command(&s->kbd, value & 0xff);
    } else {
        kbd_write_data(&s->kbd, value & 0xff);
    }
}

const MemoryRegionAccessOps i8042_mmio_ops = {
    .read = kbd_mm_readfn,
    .write = kbd_mm_writefn,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

void i8042_mmio_initfn(Object *obj)
{
    MmioKbdState *s = I8042_MMIO(obj);
    // This variant offers no property for extended state, so it is fixed here.
    s->kbd.extended_state = true;
    i8042_init_children(obj, &s->kbd);
}

void i8042_mmio_realize(DeviceState *dev, Error **errp)
{
    MmioKbdState *s = I8042_MMIO(dev);
    // The window's size is a property and is known only at realize, so the region cannot be set up
    // in the init function as the ISA ports are. No throttle timer is made for this variant.
    memory_region_init_io(&s->region, OBJECT(dev), &i8042_mmio_ops, s, "i8042", s->size);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->region);
    i8042_realize_children(dev, &s->kbd, errp);
}

void i8042_mmio_unrealize(DeviceState *dev)
{
    i8042_unrealize_children(&I8042_MMIO(dev)->kbd);
}

void i8042_mmio_reset(DeviceState *dev)
{
    kbd_reset(&I8042_MMIO(dev)->kbd);
}

const DeviceProperty i8042_mmio_properties[] = {
    DEFINE_PROP_UINT64("mask", MmioKbdState, mask, UINT64_MAX),
    DEFINE_PROP_UINT32("size", MmioKbdState, size, UINT32_MAX),
};

void i8042_mmio_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = i8042_mmio_realize;
    dc->unrealize = i8042_mmio_unrealize;
    dc->vmsd = &vmstate_kbd_mmio;
    device_class_set_legacy_reset(dc, i8042_mmio_reset);
    device_class_set_props(dc, i8042_mmio_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

// Each instance_size must match the struct that I8042() or I8042_MMIO() casts to. Neither type
// derives from the other; they share only the embedded controller and its helpers.
const TypeDescriptor i8042_types[] = {
    {.name = TYPE_I8042, .parent = TYPE_ISA_DEVICE, .instance_size = sizeof(IsaKbdState),
     .instance_init = i8042_initfn, .class_init = i8042_class_initfn},
    {.name = TYPE_I8042_MMIO, .parent = TYPE_SYS_BUS_DEVICE, .instance_size = sizeof(MmioKbdState),
     .instance_init = i8042_mmio_initfn, .class_init = i8042_mmio_class_init},
};

void i8042_register_types(void)
{
    for (const TypeDescriptor &t : i8042_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(i8042_register_types)

void i8042_isa_mouse_fake_event(IsaKbdState *isa)
{
    ps2_mouse_fake_event(&isa->kbd.ps2mouse);
}
