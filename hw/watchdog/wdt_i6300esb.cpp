// "i6300esb": the watchdog timer of the Intel 6300ESB I/O controller, a
// PCI function with two stages, a lock register and an unlock sequence in
// front of every reload.
#include <stddef.h>
#include <stdio.h>

#include "hw/pci/pci.h"
#include "hw/watchdog/watchdog.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "util/timer.h"

// Models a two-stage watchdog timer as a PCI function. The guest picks the clock scale and enables
// or locks the timer through configuration space, then sets preloads and reloads through a small
// memory BAR, where an unlock sequence must come first. All of these paths meet in one state
// struct and one virtual-clock timer, whose callback moves from stage 1 to stage 2 and, when that
// also runs out, performs the system-wide watchdog action and resets the device. The saved-state
// table carries the same struct, so a restored guest continues in the same stage.
#define TYPE_WATCHDOG_I6300ESB_DEVICE "i6300esb"

namespace {

enum {
    ESB_CONFIG_REG = 0x60,
    ESB_LOCK_REG = 0x68,
    ESB_TIMER1_REG = 0x00,
    ESB_TIMER2_REG = 0x04,
    ESB_RELOAD_REG = 0x0c,
};
// These bits belong to different registers, so equal values such as ESB_WDT_FREQ and ESB_WDT_FUNC
// do not clash. ESB_WDT_REBOOT is inverted: setting it turns the reboot off.
enum {
    ESB_WDT_REBOOT = 1 << 5,
    ESB_WDT_FREQ = 1 << 2,
    ESB_WDT_INTTYPE = 3,
    ESB_WDT_FUNC = 1 << 2,
    ESB_WDT_ENABLE = 1 << 1,
    ESB_WDT_LOCK = 1 << 0,
    ESB_WDT_RELOAD = 1 << 8,
    ESB_UNLOCK1 = 0x80,
    ESB_UNLOCK2 = 0x86,
};
enum { INT_TYPE_IRQ = 0, INT_TYPE_SMI = 2 };
constexpr int64_t PCI_CLOCK_NS = 30;

// The int32_t flags match the 4-byte entries of i6300esb_fields; changing a type here means
// changing its entry there.
struct I6300State {
    PCIDevice dev;
    MemoryRegion io_mem;
    int32_t reboot_enabled;
    // 1 selects units of 32 PCI clocks, 0 units of 32768.
    int32_t clock_scale;
    int32_t int_type;
    int32_t free_run;
    int32_t locked;
    int32_t enabled;
    YAVOTimer timer;
    // Both preloads are 20-bit counts, read only when a stage starts, so a new value leaves a
    // running countdown alone.
    uint32_t timer1_preload;
    uint32_t timer2_preload;
    int32_t stage;
    // 0 is locked, 1 means 0x80 was seen, 2 means 0x86 followed and one register write may pass.
    int32_t unlock_state;
    int32_t previous_reboot_flag;
};

#define WATCHDOG_I6300ESB(obj) OBJECT_CHECK(I6300State, (obj), TYPE_WATCHDOG_I6300ESB_DEVICE)

// Starts the given stage from its full preload, replacing any pending deadline; while the device
// is disabled it does nothing.
void i6300esb_restart_timer(I6300State *d, int stage)
{
    if (!d->enabled) {
        return;
    }
    d->stage = stage;
    int64_t timeout = d->stage <= 1 ? d->timer1_preload : d->timer2_preload;
    // The 64-bit type matters: 0xfffff shifted by 15 no longer fits in 32 bits. With the fast
    // scale, a preload of 1000 gives 32000 clocks, or 960000 ns; the reset defaults give about
    // 1031 seconds per stage.
    timeout <<= d->clock_scale ? 5 : 15;
    timer_mod_ns(&d->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + timeout * PCI_CLOCK_NS);
}

void i6300esb_disable_timer(I6300State *d)
{
    timer_del(&d->timer);
}

// Runs both as the device's reset handler and directly from the final expiry. It also drops the
// lock, which no guest register write can do.
void i6300esb_reset(DeviceState *dev)
{
    I6300State *d = WATCHDOG_I6300ESB(dev);
    i6300esb_disable_timer(d);
    // previous_reboot_flag survives: the guest learns the watchdog's doing.
    d->reboot_enabled = 1;
    d->clock_scale = 0;
    d->int_type = INT_TYPE_IRQ;
    d->free_run = 0;
    d->locked = 0;
    d->enabled = 0;
    d->timer1_preload = 0xfffff;
    d->timer2_preload = 0xfffff;
    d->stage = 1;
    d->unlock_state = 0;
}

// Stage 1 running out only leads on to stage 2, so a guest that stops reloading has the sum of
// both timeouts before the action.
void i6300esb_timer_expired(void *vp)
{
    I6300State *d = static_cast<I6300State *>(vp);
    if (d->stage == 1) {
        switch (d->int_type) {
        case INT_TYPE_IRQ:
            fprintf(stderr, "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
            break;
        case INT_TYPE_SMI:
            fprintf(stderr, "i6300esb_timer_expired: I would send SMI here if I knew how (XXX)\n");
            break;
        default:
            break;
        }
        i6300esb_restart_timer(d, 2);
        return;
    }
    if (d->reboot_enabled) {
        // Set before the reset below, which leaves this flag alone, so the guest can read it
        // afterwards.
        d->previous_reboot_flag = 1;
        watchdog_perform_action();
        i6300esb_reset(DEVICE(d));
    }
    // After the reboot branch this is false, since the reset cleared free_run. It restarts stage 1
    // only when reboot is disabled; without free_run the timer then stays stopped.
    if (d->free_run) {
        i6300esb_restart_timer(d, 1);
    }
}

// Catches only a word write at 0x60 and a byte write at 0x68; other offsets and widths go to the
// default PCI handler. A changed clock scale applies from the next timer start.
void i6300esb_config_write(PCIDevice *dev, uint32_t addr, uint32_t data, int len)
{
    I6300State *d = WATCHDOG_I6300ESB(dev);
    if (addr == ESB_CONFIG_REG && len == 2) {
        d->reboot_enabled = (data & ESB_WDT_REBOOT) == 0;
        d->clock_scale = (data & ESB_WDT_FREQ) != 0;
        d->int_type = data & ESB_WDT_INTTYPE;
    } else if (addr == ESB_LOCK_REG && len == 1) {
        // Once locked, the whole register is frozen until reset: after 0x03 (enable and lock),
        // writing 0x00 changes nothing and 0x03 still reads back.
        if (!d->locked) {
            d->locked = (data & ESB_WDT_LOCK) != 0;
            d->free_run = (data & ESB_WDT_FUNC) != 0;
            int old = d->enabled;
            d->enabled = (data & ESB_WDT_ENABLE) != 0;
            // Only a change from disabled to enabled starts the countdown; writing the enable bit
            // again does not act as a reload.
            if (!old && d->enabled) {
                i6300esb_restart_timer(d, 1);
            } else if (!d->enabled) {
                i6300esb_disable_timer(d);
            }
        }
    } else {
        pci_default_write_config(dev, addr, data, len);
    }
}

// Rebuilds the two registers from the state fields, because their writes never reach the default
// configuration handler.
uint32_t i6300esb_config_read(PCIDevice *dev, uint32_t addr, int len)
{
    I6300State *d = WATCHDOG_I6300ESB(dev);
    if (addr == ESB_CONFIG_REG && len == 2) {
        return (d->reboot_enabled ? 0 : ESB_WDT_REBOOT) | (d->clock_scale == 1 ? ESB_WDT_FREQ : 0) |
               (uint32_t)(d->int_type & ESB_WDT_INTTYPE);
    }
    if (addr == ESB_LOCK_REG && len == 1) {
        return (d->free_run ? ESB_WDT_FUNC : 0) | (d->enabled ? ESB_WDT_ENABLE : 0) | (d->locked ? ESB_WDT_LOCK : 0);
    }
    return pci_default_read_config(dev, addr, len);
}

uint64_t i6300esb_mem_read(void *vp, hwaddr addr, unsigned size)
{
    I6300State *d = static_cast<I6300State *>(vp);
    if (size == 2 && addr == ESB_RELOAD_REG) {
        return d->previous_reboot_flag ? 0x1200 : 0;
    }
    return 0;
}

// Each preload or reload needs its own sequence: 0x80, then 0x86, both at offset 0x0c, then the
// actual write.
void i6300esb_mem_write(void *vp, hwaddr addr, uint64_t val, unsigned size)
{
    I6300State *d = static_cast<I6300State *>(vp);
    if (addr == ESB_RELOAD_REG && val == ESB_UNLOCK1) {
        d->unlock_state = 1;
        return;
    }
    if (addr == ESB_RELOAD_REG && val == ESB_UNLOCK2 && d->unlock_state == 1) {
        d->unlock_state = 2;
        return;
    }
    // A byte write here is ignored without using up the unlock, so after 0x80, 0x86 and a byte
    // 0x00, a word 0x100 still reloads.
    if (d->unlock_state != 2 || size == 1) {
        return;
    }
    if (size == 2 && addr == ESB_RELOAD_REG) {
        if (val & ESB_WDT_RELOAD) {
            i6300esb_restart_timer(d, 1);
        }
        // Either bit clears the flag the guest reads back.
        if (val & 0x1200) {
            d->previous_reboot_flag = 0;
        }
    } else if (size == 4 && addr == ESB_TIMER1_REG) {
        d->timer1_preload = (uint32_t)val & 0xfffff;
    } else if (size == 4 && addr == ESB_TIMER2_REG) {
        d->timer2_preload = (uint32_t)val & 0xfffff;
    }
    // Any word or longword write that gets this far locks the registers again, even if it matched
    // no register.
    d->unlock_state = 0;
}

// Access sizes from 1 to 4 bytes reach the callbacks as issued, which the width checks in
// i6300esb_mem_write depend on.
const MemoryRegionAccessOps i6300esb_ops = {
    .read = i6300esb_mem_read,
    .write = i6300esb_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

void i6300esb_realize(PCIDevice *dev, Error **)
{
    I6300State *d = WATCHDOG_I6300ESB(dev);
    timer_init_ns(&d->timer, YAVO_CLOCK_VIRTUAL, i6300esb_timer_expired, d);
    // Initialised here because the reset handler deliberately skips it.
    d->previous_reboot_flag = 0;
    memory_region_init_io(&d->io_mem, OBJECT(d), &i6300esb_ops, d, "i6300esb", 0x10);
    pci_register_bar(&d->dev, 0, 0, &d->io_mem);
}

void i6300esb_exit(PCIDevice *dev)
{
    // The timer holds a pointer to this device, so it must not stay pending once the device goes
    // away.
    timer_del(&WATCHDOG_I6300ESB(dev)->timer);
}

int i6300esb_post_load(void *opaque, int)
{
    I6300State *d = static_cast<I6300State *>(opaque);
    // Keep loaded values inside their registers.
    d->timer1_preload &= 0xfffff;
    d->timer2_preload &= 0xfffff;
    d->int_type &= ESB_WDT_INTTYPE;
    // Must be exactly 0 or 1, since i6300esb_config_read compares it with 1.
    d->clock_scale = d->clock_scale != 0;
    return 0;
}

SavedStateField pci_dev_field()
{
    SavedStateField f = {};
    f.name = "dev";
    f.offset = offsetof(I6300State, dev);
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// The timer and stage are saved together: the expiry handler needs the stage to know whether to go
// on to stage 2 or to fire.
const SavedStateField i6300esb_fields[] = {
    pci_dev_field(),
    vmstate_field("reboot_enabled", offsetof(I6300State, reboot_enabled), 4, &vmstate_info_int32),
    vmstate_field("clock_scale", offsetof(I6300State, clock_scale), 4, &vmstate_info_int32),
    vmstate_field("int_type", offsetof(I6300State, int_type), 4, &vmstate_info_int32),
    vmstate_field("free_run", offsetof(I6300State, free_run), 4, &vmstate_info_int32),
    vmstate_field("locked", offsetof(I6300State, locked), 4, &vmstate_info_int32),
    vmstate_field("enabled", offsetof(I6300State, enabled), 4, &vmstate_info_int32),
    vmstate_field("timer", offsetof(I6300State, timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("timer1_preload", offsetof(I6300State, timer1_preload), 4, &vmstate_info_uint32),
    vmstate_field("timer2_preload", offsetof(I6300State, timer2_preload), 4, &vmstate_info_uint32),
    vmstate_field("stage", offsetof(I6300State, stage), 4, &vmstate_info_int32),
    vmstate_field("unlock_state", offsetof(I6300State, unlock_state), 4, &vmstate_info_int32),
    vmstate_field("previous_reboot_flag", offsetof(I6300State, previous_reboot_flag), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_i6300esb = {
    .name = "i6300esb_wdt",
    .version_id = 10000,
    .minimum_version_id = 1,
    .post_load = i6300esb_post_load,
    .fields = i6300esb_fields,
};

const InterfaceRef i6300esb_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void i6300esb_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->config_read = i6300esb_config_read;
    k->config_write = i6300esb_config_write;
    k->realize = i6300esb_realize;
    k->exit = i6300esb_exit;
    k->vendor_id = 0x8086;
    k->device_id = 0x25ab;
    k->class_id = 0x0880;
    device_class_set_legacy_reset(dc, i6300esb_reset);
    dc->vmsd = &vmstate_i6300esb;
    dc->desc = "Intel 6300ESB";
    dc->categories |= 1ULL << DEVICE_CATEGORY_WATCHDOG;
}

const TypeDescriptor i6300esb_info = {
    .name = TYPE_WATCHDOG_I6300ESB_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(I6300State),
    .class_init = i6300esb_class_init,
    .interfaces = i6300esb_interfaces,
};

void i6300esb_register_types(void)
{
    type_register_static(&i6300esb_info);
}

}  // namespace

type_init(i6300esb_register_types)
