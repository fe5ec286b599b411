// The emulated I/O APIC: 24 pins, each with a redirection entry, reached
// through an index/data register pair. An asserted pin becomes an MSI
// message written where the local APICs listen; level-triggered pins hold
// remote IRR until the EOI broadcast of their vector, and a level line that
// is re-asserted at every EOI is slowed down after a long run of them.
#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/machine.h"
#include "hw/intc/ioapic-trace.h"
#include "hw/intc/ioapic.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

GuestAddressSpace *ioapic_as;
int (*ioapic_pic_read_irq)(void);

namespace {

IoApic *ioapics[MAX_IOAPICS];

struct IoApicEntry {
    uint8_t vector;
    uint8_t delivery_mode;
    uint8_t dest_mode;
    uint8_t trigger_mode;
    bool masked;
    uint16_t dest_idx;  // bits 63-48 whole: destination and remapping index
};

IoApicEntry ioapic_entry_parse(uint64_t entry)
{
    IoApicEntry e;
    e.delivery_mode = (entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & 7;
    e.dest_mode = (entry >> IOAPIC_LVT_DEST_MODE_SHIFT) & 1;
    e.trigger_mode = (entry >> IOAPIC_LVT_TRIGGER_MODE_SHIFT) & 1;
    e.masked = (entry >> IOAPIC_LVT_MASKED_SHIFT) & 1;
    e.dest_idx = (uint16_t)(entry >> IOAPIC_LVT_DEST_IDX_SHIFT);
    if (e.delivery_mode == IOAPIC_DM_EXTINT && ioapic_pic_read_irq) {
        // The i8259 acknowledges its request when the vector is fetched,
        // whether or not the entry is masked.
        e.vector = (uint8_t)ioapic_pic_read_irq();
    } else {
        e.vector = entry & IOAPIC_LVT_VECTOR_MASK;
    }
    return e;
}

GuestAddressSpace *ioapic_delivery_space(void)
{
    return ioapic_as ? ioapic_as : &address_space_memory;
}

void ioapic_service(IoApic *s)
{
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        uint32_t mask = 1u << i;
        if (!(s->irr & mask)) continue;
        IoApicEntry e = ioapic_entry_parse(s->ioredtbl[i]);
        if (e.masked) continue;
        if (e.trigger_mode == IOAPIC_TRIGGER_EDGE) {
            s->irr &= ~mask;
        } else {
            if (s->ioredtbl[i] & IOAPIC_LVT_REMOTE_IRR) continue;
            trace_ioapic_set_remote_irr(i);
            s->ioredtbl[i] |= IOAPIC_LVT_REMOTE_IRR;
        }
        uint64_t addr = APIC_MSI_ADDRESS_BASE | ((uint64_t)e.dest_idx << 4) | ((uint64_t)e.dest_mode << 2);
        uint32_t data = e.vector | ((uint32_t)e.delivery_mode << 8) | ((uint32_t)e.trigger_mode << 15);
        address_space_stl_le(ioapic_delivery_space(), addr, data, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
}

void delayed_ioapic_service_cb(void *opaque)
{
    ioapic_service(IOAPIC_COMMON(opaque));
}

void ioapic_set_irq(void *opaque, int vector, int level)
{
    IoApic *s = IOAPIC_COMMON(opaque);
    trace_ioapic_set_irq(vector, level);
    ioapic_stat_update_irq(s, vector, level);
    // ISA IRQ 0 arrives on GSI 2. Only the first I/O APIC carries the ISA
    // lines: pin 0 of another one is a GSI of its own (microvm's second
    // I/O APIC starts at GSI 24 with a virtio-mmio transport).
    if (vector == 0 && s == ioapics[0]) vector = 2;
    if (vector < 0 || vector >= IOAPIC_NUM_PINS) return;
    uint32_t mask = 1u << vector;
    uint64_t entry = s->ioredtbl[vector];
    if (((entry >> IOAPIC_LVT_TRIGGER_MODE_SHIFT) & 1) == IOAPIC_TRIGGER_LEVEL) {
        if (level) {
            s->irr |= mask;
            if (!(entry & IOAPIC_LVT_REMOTE_IRR)) ioapic_service(s);
        } else {
            s->irr &= ~mask;
        }
    } else if (level && !(entry & IOAPIC_LVT_MASKED)) {
        // A masked edge is lost.
        s->irr |= mask;
        ioapic_service(s);
    }
}

void ioapic_eoi_broadcast_one(IoApic *s, int vector)
{
    for (int n = 0; n < IOAPIC_NUM_PINS; n++) {
        uint64_t entry = s->ioredtbl[n];
        if ((entry & IOAPIC_LVT_VECTOR_MASK) != (uint64_t)vector ||
            !(entry & IOAPIC_LVT_TRIGGER_MODE) || !(entry & IOAPIC_LVT_REMOTE_IRR)) {
            continue;
        }
        trace_ioapic_clear_remote_irr(n, vector);
        s->ioredtbl[n] = entry & ~IOAPIC_LVT_REMOTE_IRR;
        if (!(entry & IOAPIC_LVT_MASKED) && (s->irr & (1u << n))) {
            if (++s->eoi_count[n] >= IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT) {
                // The line was still high at every EOI for a long run:
                // give the guest time before delivering it again.
                s->eoi_count[n] = 0;
                timer_mod_anticipate(&s->delayed_service_timer,
                                     yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + IOAPIC_STORM_DELAY_NS);
                trace_ioapic_eoi_delayed_reassert(vector);
            } else {
                ioapic_service(s);
            }
        } else {
            s->eoi_count[n] = 0;
        }
    }
}

uint64_t ioapic_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    IoApic *s = IOAPIC_COMMON(opaque);
    uint32_t val = 0;
    switch (addr & 0xFF) {
    case IOAPIC_IOREGSEL:
        val = s->ioregsel;
        break;
    case IOAPIC_IOWIN:
        if (size != 4) break;
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
        case IOAPIC_REG_ARB:
            val = (uint32_t)s->id << IOAPIC_ID_SHIFT;
            break;
        case IOAPIC_REG_VER:
            val = s->version | ((IOAPIC_NUM_PINS - 1) << IOAPIC_VER_ENTRIES_SHIFT);
            break;
        default: {
            unsigned index = (unsigned)(s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
            if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE && index < IOAPIC_NUM_PINS) {
                val = (s->ioregsel & 1) ? (uint32_t)(s->ioredtbl[index] >> 32) : (uint32_t)s->ioredtbl[index];
            }
            break;
        }
        }
        break;
    default:
        break;
    }
    trace_ioapic_mem_read(addr, s->ioregsel, size, val);
    return val;
}

void ioapic_redtbl_write(IoApic *s, unsigned index, uint64_t val)
{
    uint64_t ro_bits = s->ioredtbl[index] & IOAPIC_RO_BITS;
    if (s->ioregsel & 1) {
        s->ioredtbl[index] = (s->ioredtbl[index] & 0xFFFFFFFFull) | (val << 32);
    } else {
        s->ioredtbl[index] = (s->ioredtbl[index] & ~0xFFFFFFFFull) | (val & 0xFFFFFFFFull);
    }
    s->ioredtbl[index] = (s->ioredtbl[index] & ~IOAPIC_RO_BITS) | ro_bits;
    s->eoi_count[index] = 0;
    if (!(s->ioredtbl[index] & IOAPIC_LVT_TRIGGER_MODE)) s->ioredtbl[index] &= ~IOAPIC_LVT_REMOTE_IRR;
    ioapic_service(s);
}

void ioapic_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    IoApic *s = IOAPIC_COMMON(opaque);
    trace_ioapic_mem_write(addr, s->ioregsel, size, val);
    switch (addr & 0xFF) {
    case IOAPIC_IOREGSEL:
        s->ioregsel = (uint8_t)val;
        break;
    case IOAPIC_IOWIN:
        if (size != 4) break;
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
            s->id = (val >> IOAPIC_ID_SHIFT) & IOAPIC_ID_MASK;
            break;
        case IOAPIC_REG_VER:
        case IOAPIC_REG_ARB:
            break;
        default: {
            unsigned index = (unsigned)(s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
            if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE && index < IOAPIC_NUM_PINS) {
                ioapic_redtbl_write(s, index, (uint32_t)val);
            }
            break;
        }
        }
        break;
    case IOAPIC_EOI:
        // Only the version 0x20 I/O APIC has the EOI register.
        if (size != 4 || s->version != 0x20) break;
        ioapic_eoi_broadcast((int)(val & 0xFF));
        break;
    default:
        break;
    }
}

const MemoryRegionAccessOps ioapic_io_ops = {
    .read = ioapic_mem_read,
    .write = ioapic_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void ioapic_machine_done_notify(Notifier *, void *)
{
    // Interrupt routes live in this device alone: nothing to set up.
}

void ioapic_update_kvm_routes(IoApic *)
{
    // No accelerator keeps routes of its own for this model.
}

void ioapic_realize(DeviceState *dev, Error **errp)
{
    IoApic *s = IOAPIC_COMMON(dev);
    if (s->version != 0x11 && s->version != 0x20) {
        error_setg(errp, "IOAPIC only supports version 0x11 or 0x20 (default: 0x%x).", IOAPIC_VER_DEF);
        return;
    }
    memory_region_init_io(&s->io_memory, OBJECT(s), &ioapic_io_ops, s, "ioapic", 0x1000);
    timer_init_ns(&s->delayed_service_timer, YAVO_CLOCK_VIRTUAL, delayed_ioapic_service_cb, s);
    ydev_init_gpio_in(dev, ioapic_set_irq, IOAPIC_NUM_PINS);
    for (IoApic *&slot : ioapics) {
        if (!slot) {
            slot = s;
            break;
        }
    }
    s->machine_done.notify = ioapic_machine_done_notify;
    yavo_add_machine_init_done_notifier(&s->machine_done);
}

void ioapic_unrealize(DeviceState *dev)
{
    IoApic *s = IOAPIC_COMMON(dev);
    timer_del(&s->delayed_service_timer);
    timer_deinit(&s->delayed_service_timer);
    yavo_remove_machine_init_done_notifier(&s->machine_done);
    // EOI broadcasts must not reach a device that is gone.
    for (IoApic *&slot : ioapics) {
        if (slot == s) slot = nullptr;
    }
}

const DeviceProperty ioapic_properties[] = {
    DEFINE_PROP_UINT8("version", IoApic, version, IOAPIC_VER_DEF),
};

void ioapic_class_init(ObjectClass *klass, void *)
{
    IoApicClass *k = (IoApicClass *)klass;
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = ioapic_realize;
    k->unrealize = ioapic_unrealize;
    k->post_load = ioapic_update_kvm_routes;
    device_class_set_legacy_reset(dc, ioapic_reset_common);
    device_class_set_props(dc, ioapic_properties);
}

const TypeDescriptor ioapic_type = {
    .name = TYPE_IOAPIC,
    .parent = TYPE_IOAPIC_COMMON,
    .instance_size = sizeof(IoApic),
    .class_size = sizeof(IoApicClass),
    .class_init = ioapic_class_init,
};

void ioapic_register_types(void)
{
    type_register_static(&ioapic_type);
}

}  // namespace

type_init(ioapic_register_types)

void ioapic_eoi_broadcast(int vector)
{
    trace_ioapic_eoi_broadcast(vector);
    for (IoApic *s : ioapics) {
        if (s) ioapic_eoi_broadcast_one(s, vector);
    }
}
