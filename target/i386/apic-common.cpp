// The local APIC device type every model shares.
#include "target/i386/apic-common.h"

#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <glib.h>
#include <stddef.h>

#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "migration/savevm.h"
#include "target/i386/cpu-features.h"
#include "target/i386/x86-cpu.h"
#include "migration/vmstate.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yom/object.h"

// Holds the register record, properties, resets, saved state and timer arithmetic shared by the
// local APIC models, and passes model-dependent work to hooks found through the instance's class.
// The CPU pointer and the id are set before realize, which checks them, runs the model's realize
// and then registers the saved state under the id. A full reset rebuilds the base and the xAPIC ID
// and then runs the INIT reset, which by itself leaves both alone. The TPR reporting flag and the
// TPR patching device are shared by the APICs of the process.
bool (*apic_cpu_has_x2apic)(X86Vcpu *cpu);

// The delivered-interrupt counter lives with the I/O APIC; an engine
// without it has nothing to reset.
void kvm_reset_irq_delivered(void) __attribute__((weak));
// The TPR patching device lives with the PC board's devices.
void vapic_report_tpr_access(DeviceState *dev, CPUState *cs, uint64_t ip, int access) __attribute__((weak));

TRACE_EVENT_DEFINE(cpu_set_apic_base, true)
TRACE_EVENT_DEFINE(cpu_get_apic_base, true)

static TraceEvent *apic_common_trace_events[] = {
    &_TRACE_cpu_set_apic_base_EVENT,
    &_TRACE_cpu_get_apic_base_EVENT,
    NULL,
};

static void apic_common_register_trace_events(void)
{
    trace_event_register_group(apic_common_trace_events);
}

trace_init(apic_common_register_trace_events)

namespace {

// Process-wide: an APIC realized after reporting was switched on reads it to join in, and
// unrealize reads it to know whether to switch the model's reporting off.
bool apic_report_tpr_access;
// Created by the first realize that qualifies and reused by later ones. Unrealize leaves it in
// place, because other APICs may still point to it.
DeviceState *vapic_device;

// The values are positional, so they depend on the member order of SavedStateField. In array() the
// size is that of one element and n is the element count.
constexpr SavedStateField scalar(const char *name, size_t off, size_t size, const SavedStateFieldType *type)
{
    return {name, off, size, 0, 0, 0, 0, type, VMS_SCALAR, nullptr, 0, 0, nullptr};
}
constexpr SavedStateField array(const char *name, size_t off, size_t size, int n,
                                const SavedStateFieldType *type)
{
    return {name, off, size, 0, 0, n, 0, type, VMS_ARRAY, nullptr, 0, 0, nullptr};
}
constexpr SavedStateField end() { return {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}; }

// The member name supplies the entry's name and offset, but size and type are written by hand and
// must match the member's width in LocalApic. FA fixes them at 4 bytes and uint32.
#define F(name, size, type) scalar(#name, offsetof(LocalApic, name), size, &vmstate_info_##type)
#define FA(name, n) array(#name, offsetof(LocalApic, name), 4, n, &vmstate_info_uint32)

const SavedStateField apic_sipi_fields[] = {
    F(sipi_vector, 4, int32),
    F(wait_for_sipi, 4, int32),
    end(),
};

// The subsection is written while the processor waits for its SIPI and left out otherwise, so
// sipi_vector is saved only along with the waiting state.
bool apic_common_sipi_needed(void *opaque) { return APIC_COMMON(opaque)->wait_for_sipi != 0; }

const SavedStateDescription vmstate_apic_sipi = {
    .name = "apic_sipi",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = apic_common_sipi_needed,
    .fields = apic_sipi_fields,
};
const SavedStateDescription *const apic_subsections[] = {&vmstate_apic_sipi, nullptr};

// The initial ID, the x2APIC logical ID and the vapic address are not listed: this table leaves
// them as the loading APIC has them.
const SavedStateField apic_fields[] = {
    F(apicbase, 4, uint32),
    F(id, 1, uint8),
    F(arb_id, 1, uint8),
    F(tpr, 1, uint8),
    F(spurious_vec, 4, uint32),
    F(log_dest, 1, uint8),
    F(dest_mode, 1, uint8),
    FA(isr, 8),
    FA(tmr, 8),
    FA(irr, 8),
    FA(lvt, APIC_LVT_NB),
    F(esr, 4, uint32),
    FA(icr, 2),
    F(divide_conf, 4, uint32),
    F(count_shift, 4, int32),
    F(initial_count, 4, uint32),
    F(initial_count_load_time, 8, int64),
    F(next_time, 8, int64),
    F(timer_expiry, 8, int64),
    end(),
};

int apic_pre_load(void *opaque)
{
    // A stream without the SIPI subsection has no processor waiting.
    APIC_COMMON(opaque)->wait_for_sipi = 0;
    return 0;
}

int apic_dispatch_pre_save(void *opaque)
{
    LocalApic *s = APIC_COMMON(opaque);
    LocalApicClass *c = apic_common_get_class(s);
    if (c->pre_save) c->pre_save(s);
    return 0;
}

// The divisor is checked before the model's hook runs, so a refused stream never reaches the
// model. A shift of 7, divide by 128, is the largest accepted.
int apic_dispatch_post_load(void *opaque, int)
{
    LocalApic *s = APIC_COMMON(opaque);
    // The timer arithmetic shifts by the divisor: a stream cannot bring
    // one the divide register could not have set.
    if (s->count_shift < 0 || s->count_shift > 7) return -EINVAL;
    LocalApicClass *c = apic_common_get_class(s);
    if (c->post_load) c->post_load(s);
    return 0;
}

bool cpu_is_bsp(LocalApic *s) { return s->apicbase & MSR_IA32_APICBASE_BSP; }

// The checks come before the model or shared state is touched, and a model's failure returns
// before the saved state is registered, so those failures leave no registration behind.
void apic_common_realize(DeviceState *dev, Error **errp)
{
    LocalApic *s = APIC_COMMON(dev);
    LocalApicClass *c = apic_common_get_class(s);
    if (!s->cpu) {
        error_setg(errp, "APIC is not attached to a CPU");
        return;
    }
    bool x2apic = apic_cpu_has_x2apic && apic_cpu_has_x2apic(s->cpu);
    // An xAPIC ID has 8 bits and 255 means broadcast, so 254 is the highest ID usable without
    // x2APIC.
    if (s->initial_id > 254 && !x2apic) {
        error_setg(errp, "APIC ID %d requires x2APIC feature in CPU", (int)s->initial_id);
        error_append_hint(errp, "Try x2apic=on in -cpu.\n");
        return;
    }
    // This is the value apic_common_initfn leaves when no id was set. Without x2APIC the check
    // above has already returned an error for it.
    assert(s->initial_id != 0xFFFFFFFFu && "instance_id != -1");
    // A local error is used because errp may be null, and the failure must still be noticed here.
    Error *local_err = nullptr;
    c->realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // One TPR patching device for all APICs, when the board has the RAM
    // for its option ROM.
    if (!vapic_device && (s->vapic_flags & (1u << VAPIC_ENABLE_BIT)) && current_machine &&
        current_machine->ram_size > 0xFFFFF && object_class_by_name(TYPE_KVMVAPIC)) {
        vapic_device = sysbus_create_simple(TYPE_KVMVAPIC, (hwaddr)-1, nullptr);
    }
    s->vapic_device = vapic_device;
    if (apic_report_tpr_access && c->enable_tpr_reporting) c->enable_tpr_reporting(s, true);
    // The initial ID serves as the instance number, which tells the "apic" records of different
    // CPUs apart in a stream.
    vmstate_register_with_alias_id(OBJECT(s), (int32_t)s->initial_id, &vmstate_apic_common, s, -1, 0,
                                   nullptr);
    // The cluster goes in the upper half and one of 16 bits in the lower: ID 0x123 gives cluster
    // 0x12 and bit 3, so 0x00120008.
    s->x2apic_logical_id = ((s->initial_id >> 4) << 16) | (1u << (s->initial_id & 15));
}

void apic_common_unrealize(DeviceState *dev)
{
    LocalApic *s = APIC_COMMON(dev);
    LocalApicClass *c = apic_common_get_class(s);
    // The saved state goes first, so that a save cannot reach the APIC while the model tears
    // itself down.
    vmstate_unregister(OBJECT(s), &vmstate_apic_common, s);
    c->unrealize(dev);
    if (apic_report_tpr_access && c->enable_tpr_reporting) c->enable_tpr_reporting(s, false);
}

void apic_reset_common(DeviceState *dev)
{
    LocalApic *s = APIC_COMMON(dev);
    LocalApicClass *c = apic_common_get_class(s);
    // The bootstrap bit alone survives: 0x12345100 becomes 0xFEE00900. It must be in place before
    // apic_init_reset, which reads it to set wait_for_sipi.
    s->apicbase = APIC_DEFAULT_ADDRESS | MSR_IA32_APICBASE_ENABLE | (s->apicbase & MSR_IA32_APICBASE_BSP);
    s->id = (uint8_t)s->initial_id;
    // A weak function that is not linked in has a null address, hence the test before the call.
    if (kvm_reset_irq_delivered) kvm_reset_irq_delivered();
    s->vapic_addr = 0;
    // The hook receives just the APIC, so the cleared address must already be in the record.
    c->vapic_base_update(s);
    apic_init_reset(s);
}

void get_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    LocalApic *s = APIC_COMMON(obj);
    // Outside x2APIC mode the current 8-bit ID is reported, which can differ from the property:
    // 0x123 reads back as 0x23.
    uint32_t value = (s->apicbase & MSR_IA32_APICBASE_EXTD) ? s->initial_id : s->id;
    visit_type_uint32(v, name, &value, errp);
}

void set_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    LocalApic *s = APIC_COMMON(obj);
    DeviceState *dev = DEVICE(obj);
    // Realize has by then derived the saved-state instance number and the logical ID from
    // initial_id, so a later change would leave them stale.
    if (dev->realized) {
        if (dev->id) {
            error_setg(errp, "Attempt to set property '%s' on device '%s' (type '%s') after it was realized",
                       name, dev->id, object_get_typename(obj));
        } else {
            error_setg(errp, "Attempt to set property '%s' on anonymous device (type '%s') after it was realized",
                       name, object_get_typename(obj));
        }
        return;
    }
    uint32_t value;
    // A failed visit returns before either ID is touched.
    if (!visit_type_uint32(v, name, &value, errp)) return;
    s->initial_id = value;
    s->id = (uint8_t)value;
}

void apic_common_initfn(Object *obj)
{
    LocalApic *s = APIC_COMMON(obj);
    s->id = 0xFF;
    s->initial_id = 0xFFFFFFFFu;
    s->timer_expiry = -1;
    object_property_add(obj, "id", "uint32", get_id, set_id, nullptr, nullptr);
}

const DeviceProperty apic_properties_common[] = {
    DEFINE_PROP_UINT8("version", LocalApic, version, 0x14),
    DEFINE_PROP_BIT("vapic", LocalApic, vapic_flags, VAPIC_ENABLE_BIT, true),
};

void apic_common_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, apic_reset_common);
    device_class_set_props(dc, apic_properties_common);
    // These are the DeviceClass slots. A model fills the slots of the same name in LocalApicClass,
    // which the common functions call; replacing these instead would skip the common steps.
    dc->realize = apic_common_realize;
    dc->unrealize = apic_common_unrealize;
    // Only the CPU creates its APIC.
    dc->user_creatable = false;
}

const TypeDescriptor apic_common_type = {
    .name = TYPE_APIC_COMMON,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(LocalApic),
    .instance_init = apic_common_initfn,
    .abstract = true,
    .class_size = sizeof(LocalApicClass),
    .class_init = apic_common_class_init,
};

void apic_common_register_types(void)
{
    if (!object_class_by_name(TYPE_APIC_COMMON)) type_register_static(&apic_common_type);
}

}  // namespace

const SavedStateDescription vmstate_apic_common = {
    .name = "apic",
    .version_id = 3,
    .minimum_version_id = 3,
    .priority = 6,
    .pre_load = apic_pre_load,
    .post_load = apic_dispatch_post_load,
    .pre_save = apic_dispatch_pre_save,
    .fields = apic_fields,
    .subsections = apic_subsections,
};

type_init(apic_common_register_types)

LocalApicClass *apic_common_get_class(LocalApic *s)
{
    return (LocalApicClass *)object_get_class(OBJECT(s));
}

// The trace comes before the null test, so a write without an APIC is traced too. The model's hook
// stores the base and supplies the result.
int cpu_set_apic_base(LocalApic *s, uint64_t val)
{
    trace_cpu_set_apic_base(val);
    if (!s) return 0;
    // A guest change of the xAPIC ID does not survive a base write.
    s->id = (uint8_t)s->initial_id;
    return apic_common_get_class(s)->set_base(s, val);
}

uint64_t cpu_get_apic_base(LocalApic *s)
{
    uint64_t val = s ? s->apicbase : MSR_IA32_APICBASE_BSP;
    trace_cpu_get_apic_base(val);
    return val;
}

static void set_cpuid_apic(X86Vcpu *cpu, bool on)
{
    int w;
    uint64_t mask;
    // The lookup turns the name into a feature word and a bit mask; if it fails, the features stay
    // as they were.
    if (!cpu || !x86_feature_lookup("apic", &w, &mask)) return;
    if (on) {
        cpu->env.features[w] |= mask;
    } else {
        cpu->env.features[w] &= ~mask;
    }
}

void cpu_set_apic_feature(X86Vcpu *cpu) { set_cpuid_apic(cpu, true); }
void cpu_clear_apic_feature(X86Vcpu *cpu) { set_cpuid_apic(cpu, false); }

bool cpu_is_apic_enabled(LocalApic *s)
{
    return s && (s->apicbase & MSR_IA32_APICBASE_ENABLE);
}

void cpu_set_apic_tpr(LocalApic *s, uint8_t val)
{
    if (s) apic_common_get_class(s)->set_tpr(s, val);
}

uint8_t cpu_get_apic_tpr(LocalApic *s)
{
    return s ? apic_common_get_class(s)->get_tpr(s) : 0;
}

// The flag covers APICs realized later, but the hook is called for this APIC alone; others already
// realized need their own call. The APIC must not be null.
void apic_enable_tpr_access_reporting(LocalApic *s, bool enable)
{
    apic_report_tpr_access = enable;
    LocalApicClass *c = apic_common_get_class(s);
    if (c->enable_tpr_reporting) c->enable_tpr_reporting(s, enable);
}

bool apic_report_tpr_access_enabled(void) { return apic_report_tpr_access; }

void apic_enable_vapic(LocalApic *s, uint64_t paddr)
{
    s->vapic_addr = paddr;
    apic_common_get_class(s)->vapic_base_update(s);
}

// A report is dropped when the APIC has no patching device or the handler is not linked in.
void apic_handle_tpr_access_report(LocalApic *s, uint64_t ip, int access)
{
    if (s->vapic_device && vapic_report_tpr_access) {
        vapic_report_tpr_access(s->vapic_device, (CPUState *)s->cpu, ip, access);
    }
}

void apic_deliver_nmi(LocalApic *s)
{
    apic_common_get_class(s)->external_nmi(s);
}

// Only the base bit changes here. wait_for_sipi follows at the next apic_init_reset, so the
// designation has to come before that reset.
void apic_designate_bsp(LocalApic *s, bool bsp)
{
    if (!s) return;
    if (bsp) {
        s->apicbase |= MSR_IA32_APICBASE_BSP;
    } else {
        s->apicbase &= ~MSR_IA32_APICBASE_BSP;
    }
}

void apic_init_reset(LocalApic *s)
{
    if (!s) return;
    s->tpr = 0;
    s->spurious_vec = 0xFF;
    s->log_dest = 0;
    s->dest_mode = 0xF;
    for (int i = 0; i < 8; i++) s->isr[i] = s->tmr[i] = s->irr[i] = 0;
    for (uint32_t &l : s->lvt) l = APIC_LVT_MASKED;
    s->esr = 0;
    s->icr[0] = s->icr[1] = 0;
    s->divide_conf = 0;
    s->count_shift = 0;
    s->initial_count = 0;
    s->initial_count_load_time = 0;
    s->next_time = 0;
    s->wait_for_sipi = !cpu_is_bsp(s);
    // A null callback means the model created no timer, and there is nothing to delete.
    if (s->timer.cb) timer_del(&s->timer);
    s->timer_expiry = -1;
    LocalApicClass *c = apic_common_get_class(s);
    // The model's hook runs last and so finds the record already in its reset state.
    if (c && c->reset) c->reset(s);
}

// Bits 0, 1 and 3 form a 3-bit code, and the shift is that code plus one, modulo 8. For 0x8 the
// code is 4 and the shift 5 (divide by 32); for 0xB the code is 7 and the shift wraps to 0 (divide
// by 1).
void apic_set_divide_conf(LocalApic *s, uint32_t val)
{
    s->divide_conf = val & 0xB;
    uint32_t v = (s->divide_conf & 3) | ((s->divide_conf >> 1) & 4);
    s->count_shift = (int32_t)((v + 1) & 7);
}

bool apic_next_timer(LocalApic *s, int64_t now)
{
    // Cleared first, so that each false return below leaves the timer marked as not armed.
    s->timer_expiry = -1;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_MASKED) return false;
    int64_t d = (now - s->initial_count_load_time) >> s->count_shift;
    // The period is the count plus one ticks, in 64 bits so that a count of 0xFFFFFFFF does not
    // wrap to a zero divisor.
    uint64_t n = (uint64_t)s->initial_count + 1;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        if (!s->initial_count) return false;
        // Rounds up to the next period boundary: count 9 with 25 ticks elapsed gives (25 / 10 + 1)
        // * 10 = 30.
        d = (int64_t)(((uint64_t)d / n + 1) * n);
    } else {
        if (d >= (int64_t)s->initial_count) return false;
        d = (int64_t)n;
    }
    s->next_time = s->initial_count_load_time + (int64_t)((uint64_t)d << s->count_shift);
    s->timer_expiry = s->next_time;
    return true;
}

uint32_t apic_get_current_count(LocalApic *s)
{
    int64_t d = (yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - s->initial_count_load_time) >> s->count_shift;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        // The count runs from its initial value down to 0 and starts over: count 9 after 25 ticks
        // reads 9 - 25 % 10 = 4.
        return (uint32_t)(s->initial_count - (uint64_t)d % ((uint64_t)s->initial_count + 1));
    }
    return (int64_t)s->initial_count > d ? (uint32_t)(s->initial_count - d) : 0;
}

// The record's expiry is updated even when the model has no timer; with one, the timer is set or
// cancelled to match.
void apic_rearm_timer(LocalApic *s, int64_t now)
{
    bool fires = apic_next_timer(s, now);
    if (!s->timer.cb) return;
    if (fires) {
        timer_mod_ns(&s->timer, s->next_time);
    } else {
        timer_del(&s->timer);
    }
}
