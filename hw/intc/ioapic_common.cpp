// The state every I/O APIC variant shares: reset, saved state, per-pin
// statistics, the dump of x-query-interrupt-controllers, and the
// delivered-interrupt counter.
#include <glib.h>
#include <stddef.h>

#include "hw/core/nmi.h"
#include "hw/intc/ioapic-trace.h"
#include "hw/intc/ioapic.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

// Wraps a concrete I/O APIC model in shared realize, unrealize, save and dump code. The device
// framework calls the functions here, and they call the hooks the model put in its IoApicClass;
// realize is required, while the other hooks may be null. ioapic_no limits how many devices exist
// and gives each its reset ID. The interrupt counter at the end is separate from the devices: one
// process-wide total that callers add to, clear and read.
int ioapic_no;

namespace {

int kvm_irq_delivered;

// Changing this list changes the saved format. The per-pin statistics, the EOI run lengths, the
// reset ID and the version are not in it, so a load leaves them as they are in the receiving
// device.
const SavedStateField ioapic_fields[] = {
    vmstate_field("id", offsetof(IoApic, id), 1, &vmstate_info_uint8),
    vmstate_field("ioregsel", offsetof(IoApic, ioregsel), 1, &vmstate_info_uint8),
    // Eight bytes that once held the arbitration state: zeros, ignored.
    vmstate_field("unused", 0, 8, &vmstate_info_unused_buffer, VMS_BYTES, 2),
    vmstate_field("irr", offsetof(IoApic, irr), 4, &vmstate_info_uint32, VMS_SCALAR, 2),
    vmstate_field("ioredtbl", offsetof(IoApic, ioredtbl), 8, &vmstate_info_uint64, VMS_ARRAY, 0, IOAPIC_NUM_PINS),
    vmstate_end_of_fields(),
};

// Runs before the fields are written, so that a model keeping its state elsewhere can first copy
// it into IoApic. The emulated model sets no such hook.
int ioapic_dispatch_pre_save(void *opaque)
{
    IoApic *s = IOAPIC_COMMON(opaque);
    IoApicClass *c = ioapic_common_get_class(s);
    if (c->pre_save) c->pre_save(s);
    return 0;
}

int ioapic_dispatch_post_load(void *opaque, int)
{
    IoApic *s = IOAPIC_COMMON(opaque);
    IoApicClass *c = ioapic_common_get_class(s);
    if (c->post_load) c->post_load(s);
    return 0;
}

// Hands out a pointer into the device itself, not a copy: the caller must not free it or use it
// after the device is gone.
bool ioapic_get_statistics(InterruptStatsProvider *obj, uint64_t **irq_counts, unsigned int *nb_irqs)
{
    IoApic *s = IOAPIC_COMMON(obj);
    *irq_counts = s->irq_count;
    *nb_irqs = IOAPIC_NUM_PINS;
    return true;
}

void ioapic_print_info(InterruptStatsProvider *obj, GString *buf)
{
    IoApic *s = IOAPIC_COMMON(obj);
    IoApicClass *c = ioapic_common_get_class(s);
    // The same hook as for saving, so the dump shows current state.
    if (c->pre_save) c->pre_save(s);
    g_string_append_printf(buf, "ioapic0: ver=0x%x id=0x%02x sel=0x%02x", s->version, s->id, s->ioregsel);
    // Only a redirection register names an entry; the ID, version and
    // arbitration registers do not.
    if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE && s->ioregsel < IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
        // Both halves of an entry give the same index: selectors 0x14 and 0x15 both yield 2.
        g_string_append_printf(buf, " (redir[%u])\n", (unsigned)(s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1);
    } else {
        g_string_append(buf, "\n");
    }
    ioapic_print_redtbl(buf, s);
}

void ioapic_common_realize(DeviceState *dev, Error **errp)
{
    IoApic *s = IOAPIC_COMMON(dev);
    IoApicClass *c = ioapic_common_get_class(s);
    if (ioapic_no >= MAX_IOAPICS) {
        error_setg(errp, "Only %d ioapics allowed", MAX_IOAPICS);
        return;
    }
    // A local error lets a failure of the model be noticed even if the caller passed a null errp.
    Error *local_err = nullptr;
    c->realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // The model's realize has to come first, because it initializes io_memory.
    sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->io_memory);
    // Lines that rise before the machine's first reset (the timers start
    // with the board) find every pin masked, as after a reset, not an
    // open entry with vector 0.
    for (uint64_t &e : s->ioredtbl) e = IOAPIC_LVT_MASKED;
    // The count is read before it is raised, so the first device gets 0 and the second 1. A failed
    // realize returns earlier and uses up no number.
    s->reset_id = s->id = (uint8_t)ioapic_no;
    ioapic_no++;
}

void ioapic_common_unrealize(DeviceState *dev)
{
    IoApic *s = IOAPIC_COMMON(dev);
    IoApicClass *c = ioapic_common_get_class(s);
    if (c->unrealize) c->unrealize(dev);
    // A device that is gone no longer counts against the limit.
    ioapic_no--;
}

const InterfaceRef ioapic_common_interfaces[] = {
    {TYPE_INTERRUPT_STATS_PROVIDER},
    {nullptr},
};

void ioapic_common_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic =
        OBJECT_CLASS_CHECK(InterruptStatsProviderClass, klass, TYPE_INTERRUPT_STATS_PROVIDER);
    // The model stores its own realize and unrealize in IoApicClass rather than here; overwriting
    // these two would bypass the limit, the ID and the count.
    dc->realize = ioapic_common_realize;
    dc->unrealize = ioapic_common_unrealize;
    dc->vmsd = &vmstate_ioapic_common;
    ic->get_statistics = ioapic_get_statistics;
    ic->print_info = ioapic_print_info;
}

const TypeDescriptor ioapic_common_type = {
    .name = TYPE_IOAPIC_COMMON,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(IoApic),
    .abstract = true,
    .class_size = sizeof(IoApicClass),
    .class_init = ioapic_common_class_init,
    .interfaces = ioapic_common_interfaces,
};

void ioapic_common_register_types(void)
{
    type_register_static(&ioapic_common_type);
}

// Indexed by the three-bit delivery mode, so it needs all eight entries; modes 3 and 6 have no
// name.
const char *const delm_str[] = {"fixed", "lowest", "SMI", "...", "NMI", "INIT", "...", "extINT"};

}  // namespace

type_init(ioapic_common_register_types)

const SavedStateDescription vmstate_ioapic_common = {
    .name = "ioapic",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = ioapic_dispatch_post_load,
    .pre_save = ioapic_dispatch_pre_save,
    .fields = ioapic_fields,
};

IoApicClass *ioapic_common_get_class(IoApic *s)
{
    return (IoApicClass *)object_get_class(OBJECT(s));
}

void ioapic_reset_common(DeviceState *dev)
{
    IoApic *s = IOAPIC_COMMON(dev);
    // The guest can change the ID through the ID register; a reset brings back the one given at
    // realize.
    s->id = s->reset_id;
    s->ioregsel = 0;
    s->irr = 0;
    for (uint64_t &e : s->ioredtbl) e = IOAPIC_LVT_MASKED;
}

void ioapic_stat_update_irq(IoApic *s, int irq, int level)
{
    if (irq < 0 || irq >= IOAPIC_NUM_PINS) return;
    if (level != s->irq_level[irq]) {
        s->irq_level[irq] = level;
        if (level == 1) s->irq_count[irq]++;
    }
}

void ioapic_print_redtbl(GString *buf, IoApic *s)
{
    for (unsigned i = 0; i < IOAPIC_NUM_PINS; i++) {
        uint64_t entry = s->ioredtbl[i];
        bool logical = entry & IOAPIC_LVT_DEST_MODE;
        uint64_t dest = entry >> IOAPIC_LVT_DEST_SHIFT;
        // A physical destination shows just its low four bits: 0x1F prints as f, but as 1f in
        // logical mode.
        if (!logical) dest &= 0xF;
        g_string_append_printf(buf, "  pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", i,
                               (unsigned long long)entry, (unsigned long long)dest,
                               (unsigned long long)(entry & IOAPIC_LVT_VECTOR_MASK),
                               (entry & IOAPIC_LVT_POLARITY) ? "active-lo" : "active-hi",
                               (entry & IOAPIC_LVT_TRIGGER_MODE) ? "level" : "edge",
                               (entry & IOAPIC_LVT_MASKED) ? "masked" : "",
                               delm_str[(entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & 7],
                               logical ? "logical" : "physical");
    }
    uint32_t remote_irr = 0;
    for (unsigned i = 0; i < IOAPIC_NUM_PINS; i++) {
        // Remote IRR has a meaning for level-triggered entries alone, so both bits must be set.
        uint64_t both = IOAPIC_LVT_REMOTE_IRR | IOAPIC_LVT_TRIGGER_MODE;
        if ((s->ioredtbl[i] & both) == both) remote_irr |= 1u << i;
    }
    ioapic_print_irr(buf, "  IRR", s->irr);
    ioapic_print_irr(buf, "  Remote IRR", remote_irr);
}

void ioapic_print_irr(GString *buf, const char *name, uint32_t bitmap)
{
    g_string_append_printf(buf, "%-10s ", name);
    if (bitmap == 0) {
        g_string_append(buf, "(none)\n");
        return;
    }
    // Bits 24 and up are not printed. A bitmap of 0x22 lists pins 1 and 5.
    for (unsigned i = 0; i < IOAPIC_NUM_PINS; i++) {
        if (bitmap & (1u << i)) g_string_append_printf(buf, "%-2u ", i);
    }
    g_string_append(buf, "\n");
}

// Adds to the total, so a report of 0 leaves it unchanged. After a reset, reports of 1, 0 and 1
// make kvm_get_irq_delivered return 2.
void kvm_report_irq_delivered(int delivered)
{
    kvm_irq_delivered += delivered;
    trace_kvm_report_irq_delivered(kvm_irq_delivered);
}

void kvm_reset_irq_delivered(void)
{
    // Traced before the clearing, or the event would show 0 every time.
    trace_kvm_reset_irq_delivered(kvm_irq_delivered);
    kvm_irq_delivered = 0;
}

// Reading does not clear the total; a caller that wants the count for one interrupt resets it
// first.
int kvm_get_irq_delivered(void)
{
    trace_kvm_get_irq_delivered(kvm_irq_delivered);
    return kvm_irq_delivered;
}
