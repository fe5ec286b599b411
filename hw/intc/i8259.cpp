// The emulated i8259: request latching, priorities with rotation, the
// initialisation and operation command words, poll mode and the interrupt
// acknowledge cycle through the cascade.
#include "hw/intc/i8259.h"

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/intc/i8259-trace.h"
#include "util/error.h"
#include "util/module.h"

// Models each chip as a set of byte registers and derives its output from them: port writes, line
// changes and acknowledges alter requests, masks, service bits or rotation, and pic_update_irq
// then asks pic_get_irq whether a request beats what is in service. The slave's output is wired to
// input 2 of the master, so a slave request enters pic_set_irq a second time there. pic_read_irq
// goes the other way, from the master down to slave_pic. Both globals are null until i8259_init
// sets them.
DeviceState *isa_pic;
I8259Pic *slave_pic;

// Priority of a request mask: 0 is the highest, 8 means none.
static int get_priority(I8259Pic *s, int mask)
{
    if (mask == 0) {
        return 8;
    }
    int priority = 0;
    // Ends only because one of the low eight bits is set, which the test for zero and the 8-bit
    // registers ensure. With priority_add 5 and mask 0x22, input 5 gives 0, while input 1 alone
    // would give 4.
    while ((mask & (1 << ((priority + s->priority_add) & 7))) == 0) {
        priority++;
    }
    return priority;
}

// The pending input, or -1.
static int pic_get_irq(I8259Pic *s)
{
    int mask = s->irr & ~s->imr;
    int priority = get_priority(s, mask);
    if (priority == 8) {
        return -1;
    }
    // Inputs in service mask lower ones; in special mask mode only the
    // unmasked ones do. In special fully nested mode the master lets the
    // slave interrupt its own service.
    mask = s->isr;
    // With input 3 in service and masked, its bit drops out here, so a request on input 5 can get
    // through.
    if (s->special_mask) {
        mask &= ~s->imr;
    }
    if (s->special_fully_nested_mode && s->master) {
        mask &= ~(1 << 2);
    }
    int cur_priority = get_priority(s, mask);
    // The comparison is strict, so an input cannot interrupt its own service. With nothing in
    // service cur_priority is 8 and any unmasked request wins.
    if (priority < cur_priority) {
        return (priority + s->priority_add) & 7;
    }
    return -1;
}

static void pic_update_irq(I8259Pic *s)
{
    int irq = pic_get_irq(s);
    if (irq >= 0) {
        trace_pic_update_irq(s->master, s->imr, s->irr, s->priority_add);
        yavo_irq_raise(s->int_out[0]);
    } else {
        yavo_irq_lower(s->int_out[0]);
    }
}

static bool pic_level_triggered(I8259Pic *s, int irq)
{
    // ltim overrides elcr for the whole chip; it holds the raw ICW1 bit, so it is 0 or 8.
    return s->ltim || (s->elcr & (1 << irq));
}

static void pic_set_irq(void *opaque, int irq, int level)
{
    I8259Pic *s = (I8259Pic *)opaque;
    int mask = 1 << irq;
    // Counted under the number within the pair, so input 4 of the slave appears as IRQ 12.
    pic_stat_update_irq(s->master ? irq : irq + 8, level);
    trace_pic_set_irq(s->master, irq, level);
    if (pic_level_triggered(s, irq)) {
        // On a level input irr follows the line, so a device that lowers it before the acknowledge
        // withdraws its request.
        if (level) {
            s->irr |= mask;
            s->last_irr |= mask;
        } else {
            s->irr &= ~mask;
            s->last_irr &= ~mask;
        }
    } else {
        if (level) {
            // Only a change from low to high latches a request; a line reported high twice asks
            // once.
            if ((s->last_irr & mask) == 0) {
                s->irr |= mask;
            }
            s->last_irr |= mask;
        } else {
            // a latched request stays
            s->last_irr &= ~mask;
        }
    }
    pic_update_irq(s);
}

static void pic_intack(I8259Pic *s, int irq)
{
    // Automatic EOI never sets the service bit, so no EOI is needed afterwards. With rotation the
    // acknowledged input becomes the lowest: after input 1, priority_add is 2.
    if (s->auto_eoi) {
        if (s->rotate_on_auto_eoi) {
            s->priority_add = (irq + 1) & 7;
        }
    } else {
        s->isr |= (1 << irq);
    }
    // A level request is left in irr while its line is high, which is why it is raised again after
    // the EOI.
    if (!pic_level_triggered(s, irq)) {
        s->irr &= ~(1 << irq);
    }
    pic_update_irq(s);
}

bool pic_get_output(DeviceState *d)
{
    return pic_get_irq(PIC_COMMON(d)) >= 0;
}

int pic_read_irq(DeviceState *d)
{
    I8259Pic *s = PIC_COMMON(d);
    int irq = pic_get_irq(s);
    int intno;
    if (irq >= 0) {
        if (irq == 2 && slave_pic) {
            int irq2 = pic_get_irq(slave_pic);
            // The slave may have lost its request since the master latched input 2, for instance
            // through its mask. Then the slave's registers stay untouched, yet the master still
            // puts input 2 in service and needs its EOI.
            if (irq2 >= 0) {
                pic_intack(slave_pic, irq2);
            } else {
                irq2 = 7;  // spurious on the slave
            }
            intno = slave_pic->irq_base + irq2;
            pic_intack(s, irq);
            irq = irq2 + 8;
        } else {
            intno = s->irq_base + irq;
            pic_intack(s, irq);
        }
    } else {
        // No service bit is set here, so a spurious interrupt leaves nothing to end.
        irq = 7;  // spurious
        intno = s->irq_base + irq;
    }
    trace_pic_interrupt(irq, intno);
    return intno;
}

static void pic_init_reset(I8259Pic *s)
{
    pic_reset_common(s);
    pic_update_irq(s);
}

static void pic_reset(DeviceState *dev)
{
    I8259Pic *s = PIC_COMMON(dev);
    // Must come before pic_init_reset, which keeps the requests of inputs marked in elcr; with
    // elcr at 0 it drops them all.
    s->elcr = 0;
    s->ltim = 0;
    pic_init_reset(s);
}

static void pic_ioport_write(void *opaque, hwaddr addr64, uint64_t val64, unsigned size)
{
    I8259Pic *s = (I8259Pic *)opaque;
    uint32_t addr = (uint32_t)addr64 & 1;
    uint32_t val = (uint32_t)val64 & 0xff;
    trace_pic_ioport_write(s->master, addr64, val64);

    if (addr == 0) {
        // Bit 4 is tested before bit 3, so an ICW1 such as 0x19 is not taken for an OCW3.
        if (val & 0x10) {  // ICW1
            // Comes first because the reset clears init_state, init4 and single_mode, which the
            // next lines fill from the command.
            pic_init_reset(s);
            s->init_state = 1;
            s->init4 = val & 1;
            s->single_mode = val & 2;
            s->ltim = val & 8;
        } else if (val & 0x08) {  // OCW3
            if (val & 0x04) {
                s->poll = 1;
            }
            if (val & 0x02) {
                s->read_reg_select = val & 1;
            }
            // Bit 6 says that bit 5 is meant: 0x68 turns the special mask on, 0x48 turns it off,
            // and 0x0a leaves it alone.
            if (val & 0x40) {
                s->special_mask = (val >> 5) & 1;
            }
        } else {  // OCW2
            int cmd = val >> 5;
            switch (cmd) {
            case 0:
            case 4:
                s->rotate_on_auto_eoi = cmd >> 2;
                break;
            case 1:  // non-specific EOI
            case 5: {
                // Finds the highest-priority input in service under the current rotation. With
                // nothing in service the command changes nothing, not even the rotation.
                int priority = get_priority(s, s->isr);
                if (priority != 8) {
                    int irq = (priority + s->priority_add) & 7;
                    s->isr &= ~(1 << irq);
                    if (cmd == 5) {
                        s->priority_add = (irq + 1) & 7;
                    }
                    pic_update_irq(s);
                }
                break;
            }
            case 3: {
                int irq = val & 7;
                s->isr &= ~(1 << irq);
                pic_update_irq(s);
                break;
            }
            case 6:
                // Names the lowest input, so the next one becomes the highest: 0xc4 gives 5.
                // Service bits stay as they are.
                s->priority_add = (val + 1) & 7;
                pic_update_irq(s);
                break;
            case 7: {
                int irq = val & 7;
                s->isr &= ~(1 << irq);
                s->priority_add = (irq + 1) & 7;
                pic_update_irq(s);
                break;
            }
            default:  // 2: nothing
                break;
            }
        }
        return;
    }

    // The meaning of a data write depends on how far the initialisation has come; ICW1 starts it
    // at state 1.
    switch (s->init_state) {
    case 0:  // normal mode: the mask
        s->imr = val;
        pic_update_irq(s);
        break;
    case 1:  // ICW2
        s->irq_base = val & 0xf8;
        // A single chip gets no ICW3 and a clear init4 means no ICW4: 0x11 leads through states 2
        // and 3, 0x13 straight to 3, and 0x12 back to 0.
        s->init_state = s->single_mode ? (s->init4 ? 3 : 0) : 2;
        break;
    case 2:  // ICW3: nothing to configure
        s->init_state = s->init4 ? 3 : 0;
        break;
    case 3:  // ICW4
        s->special_fully_nested_mode = (val >> 4) & 1;
        s->auto_eoi = (val >> 1) & 1;
        s->init_state = 0;
        break;
    default:  // only a loaded state can hold another value
        s->init_state = 0;
        break;
    }
}

static uint64_t pic_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    I8259Pic *s = (I8259Pic *)opaque;
    int ret;
    // After a poll command the next read from either port acts as the acknowledge: input 4 pending
    // returns 0x84 and enters service, nothing pending returns 0. The flag lasts for one read.
    if (s->poll) {
        ret = pic_get_irq(s);
        if (ret >= 0) {
            pic_intack(s, ret);
            ret |= 0x80;
        } else {
            ret = 0;
        }
        s->poll = 0;
    } else if ((addr & 1) == 0) {
        ret = s->read_reg_select ? s->isr : s->irr;
    } else {
        ret = s->imr;
    }
    trace_pic_ioport_read(s->master, addr, ret);
    return (uint64_t)ret;
}

static void elcr_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    I8259Pic *s = (I8259Pic *)opaque;
    // Bits outside the mask read back as 0, so 0xff written to the master gives 0xf8 and inputs 0
    // to 2 stay edge-triggered.
    s->elcr = (uint8_t)val & s->elcr_mask;
}

static uint64_t elcr_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    return ((I8259Pic *)opaque)->elcr;
}

static const MemoryRegionAccessOps pic_base_ioport_ops = {
    .read = pic_ioport_read,
    .write = pic_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static const MemoryRegionAccessOps pic_elcr_ioport_ops = {
    .read = elcr_ioport_read,
    .write = elcr_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static void pic_realize(DeviceState *dev, Error **errp)
{
    I8259Pic *s = PIC_COMMON(dev);
    I8259PicClass *pc = PIC_COMMON_GET_CLASS(dev);
    memory_region_init_io(&s->base_io, OBJECT(s), &pic_base_ioport_ops, s, "pic", 2);
    memory_region_init_io(&s->elcr_io, OBJECT(s), &pic_elcr_ioport_ops, s, "elcr", 1);
    ydev_init_gpio_out(dev, s->int_out, 1);
    ydev_init_gpio_in(dev, pic_set_irq, 8);
    // Must follow the region setup, since the common realize registers both regions on the bus.
    pc->parent_realize(dev, errp);
}

IsaDevice *i8259_init_chip(const char *name, IsaBus *bus, bool master)
{
    IsaDevice *isadev = isa_new(name);
    DeviceState *dev = DEVICE(isadev);
    object_property_set_uint(OBJECT(dev), "iobase", master ? 0x20 : 0xa0, &error_fatal);
    object_property_set_uint(OBJECT(dev), "elcr_addr", master ? 0x4d0 : 0x4d1, &error_fatal);
    object_property_set_uint(OBJECT(dev), "elcr_mask", master ? 0xf8 : 0xde, &error_fatal);
    object_property_set_bool(OBJECT(dev), "master", master, &error_fatal);
    isa_realize_and_unref(isadev, bus, &error_fatal);
    return isadev;
}

// The caller receives the allocated array. The master is built first because the slave's output
// needs irq_set[2], which therefore also appears among the returned lines.
yavo_irq *i8259_init(IsaBus *bus, yavo_irq parent_irq)
{
    yavo_irq *irq_set = g_new0(yavo_irq, ISA_NUM_IRQS);

    IsaDevice *isadev = i8259_init_chip(TYPE_I8259, bus, true);
    DeviceState *dev = DEVICE(isadev);
    ydev_connect_gpio_out(dev, 0, parent_irq);
    for (int i = 0; i < 8; i++) {
        irq_set[i] = ydev_get_gpio_in(dev, i);
    }
    isa_pic = dev;

    isadev = i8259_init_chip(TYPE_I8259, bus, false);
    dev = DEVICE(isadev);
    ydev_connect_gpio_out(dev, 0, irq_set[2]);
    for (int i = 0; i < 8; i++) {
        irq_set[i + 8] = ydev_get_gpio_in(dev, i);
    }
    slave_pic = PIC_COMMON(dev);
    return irq_set;
}

static void i8259_class_init(ObjectClass *klass, void *data)
{
    I8259PicClass *k = PIC_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Keeps the common realize in parent_realize, where pic_realize finds it.
    device_class_set_parent_realize(dc, pic_realize, &k->parent_realize);
    device_class_set_legacy_reset(dc, pic_reset);
}

static const TypeDescriptor i8259_info = {
    .name = TYPE_I8259,
    .parent = TYPE_PIC_COMMON,
    .instance_size = sizeof(I8259Pic),
    .class_size = sizeof(I8259PicClass),
    .class_init = i8259_class_init,
};

static void pic_register_types(void)
{
    type_register_static(&i8259_info);
}

type_init(pic_register_types)
