// The state every i8259 variant shares: properties, saved state, port
// mapping, interrupt statistics and the monitor's information text.
#include <stddef.h>

#include <glib.h>

#include "hw/core/nmi.h"
#include "hw/core/ydev-properties.h"
#include "hw/intc/i8259-trace.h"
#include "hw/intc/i8259.h"
#include "migration/vmstate.h"
#include "util/module.h"

// Rising edges and last level per ISA IRQ, kept by the input lines.
static uint64_t irq_count[ISA_NUM_IRQS];
// Indexed by the IRQ number within the pair, so one table serves both chips. It lies outside the
// device state: a reset does not clear it and a saved state does not carry it.
static int irq_level[ISA_NUM_IRQS];

// Counts a rise only when the level differs from the last one and is exactly 1, so the sequence 1,
// 1, 0, 1 adds two. A number outside the table is dropped before it can index either array.
void pic_stat_update_irq(int irq, int level)
{
    if (irq < 0 || irq >= ISA_NUM_IRQS) {
        return;
    }
    if (level != irq_level[irq]) {
        irq_level[irq] = level;
        if (level == 1) {
            irq_count[irq]++;
        }
    }
}

void pic_reset_common(I8259Pic *s)
{
    // With the levels forgotten, an edge input whose line is still high is latched again the next
    // time it is reported high, even if it never went low.
    s->last_irr = 0;
    // Requests on inputs that elcr marks as level-triggered survive, since a line that is still
    // asserted would give no new edge: irr 0x18 with elcr 0x08 leaves 0x08. A caller that wants
    // them gone must zero elcr first, as pic_reset does.
    s->irr &= s->elcr;
    s->imr = 0;
    s->isr = 0;
    s->priority_add = 0;
    s->irq_base = 0;
    s->read_reg_select = 0;
    s->poll = 0;
    s->special_mask = 0;
    s->init_state = 0;
    s->auto_eoi = 0;
    s->rotate_on_auto_eoi = 0;
    s->special_fully_nested_mode = 0;
    s->init4 = 0;
    s->single_mode = 0;
    // elcr, elcr_mask and ltim are left as they are
}

// Runs the variant's hook, if it has one, so that the fields can be brought up to date before they
// are read. The emulated i8259 keeps its state in these fields and leaves the hook null.
static int pic_dispatch_pre_save(void *opaque)
{
    I8259Pic *s = (I8259Pic *)opaque;
    I8259PicClass *info = PIC_COMMON_GET_CLASS(s);
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

// The counterpart after loading: the hook finds the fields already filled in and can act on them.
static int pic_dispatch_post_load(void *opaque, int version_id)
{
    I8259Pic *s = (I8259Pic *)opaque;
    I8259PicClass *info = PIC_COMMON_GET_CLASS(s);
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

// A variant must have initialised base_io, and elcr_io when an ELCR port is set, before it calls
// this, because the regions are registered here as they stand.
static void pic_common_realize(DeviceState *dev, Error **errp)
{
    I8259Pic *s = PIC_COMMON(dev);
    IsaDevice *isa = ISA_DEVICE(dev);
    isa_register_ioport(isa, &s->base_io, (uint16_t)s->iobase);
    if (s->elcr_addr != 0xFFFFFFFFu) {
        isa_register_ioport(isa, &s->elcr_io, (uint16_t)s->elcr_addr);
    }
    // Both chips save under the name "i8259", so the port base, 0x20 or 0xa0, serves as the number
    // that tells them apart.
    ydev_set_legacy_instance_id(dev, (int)s->iobase, 1);
}

static bool pic_get_statistics(InterruptStatsProvider *obj, uint64_t **irq_counts,
                               unsigned int *nb_irqs)
{
    I8259Pic *s = PIC_COMMON(obj);
    // The table already holds the slave's IRQs at 8 to 15, so the slave reports nothing; a caller
    // adding up both chips would otherwise count them twice. The master hands out the static table
    // itself, so its numbers go on changing and it must not be freed.
    if (s->master) {
        *irq_counts = irq_count;
        *nb_irqs = ISA_NUM_IRQS;
    } else {
        *irq_counts = nullptr;
        *nb_irqs = 0;
    }
    return true;
}

static void pic_print_info(InterruptStatsProvider *obj, GString *buf)
{
    I8259Pic *s = PIC_COMMON(obj);
    // Borrows the save hook so that a variant which keeps its registers elsewhere prints current
    // values.
    pic_dispatch_pre_save(s);
    g_string_append_printf(buf,
                           "pic%d: irr=%02x imr=%02x isr=%02x hprio=%d irq_base=%02x rr_sel=%d "
                           "elcr=%02x fnm=%d\n",
                           s->master ? 0 : 1, s->irr, s->imr, s->isr, s->priority_add,
                           s->irq_base, s->read_reg_select, s->elcr,
                           s->special_fully_nested_mode);
}

// ---------------------------------------------------------------------------
// Saved state

#define PIC_U8(field)                                                          \
    {#field, offsetof(I8259Pic, field), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR, nullptr, 0, 0, nullptr}
#define PIC_END {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

// Adds the subsection only for a chip that ICW1 put in level mode; with ltim at 0 the saved bytes
// do not mention it.
static bool ltim_state_needed(void *opaque)
{
    return ((I8259Pic *)opaque)->ltim != 0;
}

static const SavedStateField vmstate_pic_ltim_fields[] = {PIC_U8(ltim), PIC_END};

static const SavedStateDescription vmstate_pic_ltim = {
    .name = "i8259/ltim",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ltim_state_needed,
    .fields = vmstate_pic_ltim_fields,
};

static const SavedStateDescription *const vmstate_pic_subsections[] = {&vmstate_pic_ltim, nullptr};

// elcr_mask, master and the port numbers are left out because they are properties set when the
// board creates the chip; ltim travels in the subsection.
static const SavedStateField vmstate_pic_fields[] = {
    PIC_U8(last_irr),
    PIC_U8(irr),
    PIC_U8(imr),
    PIC_U8(isr),
    PIC_U8(priority_add),
    PIC_U8(irq_base),
    PIC_U8(read_reg_select),
    PIC_U8(poll),
    PIC_U8(special_mask),
    PIC_U8(init_state),
    PIC_U8(auto_eoi),
    PIC_U8(rotate_on_auto_eoi),
    PIC_U8(special_fully_nested_mode),
    PIC_U8(init4),
    PIC_U8(single_mode),
    PIC_U8(elcr),
    PIC_END,
};

const SavedStateDescription vmstate_pic_common = {
    .name = "i8259",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pic_dispatch_post_load,
    .pre_save = pic_dispatch_pre_save,
    .fields = vmstate_pic_fields,
    .subsections = vmstate_pic_subsections,
};

// ---------------------------------------------------------------------------
// Type

static const DeviceProperty pic_properties_common[] = {
    DEFINE_PROP_UINT32("iobase", I8259Pic, iobase, 0xFFFFFFFFu),
    DEFINE_PROP_UINT32("elcr_addr", I8259Pic, elcr_addr, 0xFFFFFFFFu),
    DEFINE_PROP_UINT8("elcr_mask", I8259Pic, elcr_mask, 0xFF),
    DEFINE_PROP_BIT("master", I8259Pic, master, 0, false),
};

static void pic_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic =
        OBJECT_CLASS_CHECK(InterruptStatsProviderClass, klass, TYPE_INTERRUPT_STATS_PROVIDER);
    dc->vmsd = &vmstate_pic_common;
    device_class_set_props(dc, pic_properties_common);
    dc->realize = pic_common_realize;
    // Created by the board through i8259_init only.
    dc->user_creatable = false;
    ic->get_statistics = pic_get_statistics;
    ic->print_info = pic_print_info;
}

static const InterfaceRef pic_common_interfaces[] = {{TYPE_INTERRUPT_STATS_PROVIDER}, {nullptr}};

// Abstract because it brings no port handlers or input lines; a variant supplies those and chains
// to pic_common_realize.
static const TypeDescriptor pic_common_type = {
    .name = TYPE_PIC_COMMON,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(I8259Pic),
    .abstract = true,
    .class_size = sizeof(I8259PicClass),
    .class_init = pic_common_class_init,
    .interfaces = pic_common_interfaces,
};

static void pic_common_register_types(void)
{
    type_register_static(&pic_common_type);
}

type_init(pic_common_register_types)

// ---------------------------------------------------------------------------
// Trace group

TRACE_EVENT_DEFINE(pic_update_irq, true)
TRACE_EVENT_DEFINE(pic_ioport_write, true)
TRACE_EVENT_DEFINE(pic_set_irq, true)
TRACE_EVENT_DEFINE(pic_ioport_read, true)
TRACE_EVENT_DEFINE(pic_interrupt, true)

static TraceEvent *i8259_trace_events[] = {
    &_TRACE_pic_update_irq_EVENT,  &_TRACE_pic_ioport_write_EVENT, &_TRACE_pic_set_irq_EVENT,
    &_TRACE_pic_ioport_read_EVENT, &_TRACE_pic_interrupt_EVENT,    nullptr,
};

static void trace_i8259_register_events(void)
{
    trace_event_register_group(i8259_trace_events);
}

trace_init(trace_i8259_register_events)
