// The hypervisor-emulated local APIC and its mirror record.
#include "target/i386/whpx-apic.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "target/i386/whpx-accel.h"
#include "util/module.h"
#include "yom/object.h"
#include "target/i386/cpu-features.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/timer.h"

// Keeps the common local APIC record in step with the APIC the hypervisor emulates, and turns MSIs
// into interrupt requests. whpx_apic_put sends the APIC base and then a register page built from
// the record; whpx_apic_get reads the page back and restarts the timer bookkeeping. The device
// hooks lead into these functions and push state on the CPU's own thread. MSIs come from the
// memory window or the send_msi hook and meet in whpx_send_msi. The ID layout depends on the mode
// in apicbase, so that field must be current before either conversion.
static uint32_t page_get(const uint8_t *page, int reg)
{
    uint32_t v;
    memcpy(&v, page + reg * 16, 4);
    return v;
}

// Registers lie 16 bytes apart, so register 0x0D starts at byte 0xD0. Copying with memcpy puts no
// alignment demand on the page buffer.
static void page_set(uint8_t *page, int reg, uint32_t v) { memcpy(page + reg * 16, &v, 4); }

void whpx_apic_record_to_page(const LocalApic *s, uint8_t *page)
{
    // Registers not written below stay zero in the page, among them arbitration (0x09) and the
    // current timer count (0x39).
    memset(page, 0, WHV_APIC_PAGE_SIZE);
    bool x2apic = s->apicbase & MSR_IA32_APICBASE_EXTD;
    // In xAPIC mode the ID fills only the top byte, so ID 3 becomes 0x03000000; in x2APIC mode it
    // is the whole 32-bit register.
    page_set(page, 0x02, x2apic ? s->initial_id : (uint32_t)s->id << 24);
    // Adds 5 in bits 16 to 23, the index of the last LVT entry, which agrees with the six entries
    // copied below.
    page_set(page, 0x03, s->version + 0x50000u);
    page_set(page, 0x08, s->tpr);
    page_set(page, 0x0D, (uint32_t)s->log_dest << 24);
    // The model occupies the top four bits and the remaining bits read as ones, so a dest_mode of
    // 0xF gives 0xFFFFFFFF.
    page_set(page, 0x0E, ((uint32_t)s->dest_mode << 28) | 0x0FFFFFFFu);
    page_set(page, 0x0F, s->spurious_vec);
    // Each of the three sets has 256 bits in eight 32-bit words, one bit per vector: vector 0x41
    // is bit 1 of word 2.
    for (int i = 0; i < 8; i++) {
        page_set(page, 0x10 + i, s->isr[i]);
        page_set(page, 0x18 + i, s->tmr[i]);
        page_set(page, 0x20 + i, s->irr[i]);
    }
    page_set(page, 0x28, s->esr);
    page_set(page, 0x30, s->icr[0]);
    page_set(page, 0x31, s->icr[1]);
    for (int i = 0; i < 6; i++) page_set(page, 0x32 + i, s->lvt[i]);
    page_set(page, 0x38, s->initial_count);
    page_set(page, 0x3E, s->divide_conf);
}

void whpx_apic_page_to_record(LocalApic *s, const uint8_t *page)
{
    // The page does not carry the APIC base, so the mode comes from the record. A stale apicbase
    // would decode the ID in the wrong layout or trip the assertion.
    if (!(s->apicbase & MSR_IA32_APICBASE_EXTD)) {
        s->id = page_get(page, 0x02) >> 24;
    } else {
        // The x2APIC id is read-only for the guest.
        assert(page_get(page, 0x02) == s->initial_id);
    }
    s->tpr = page_get(page, 0x08);
    s->arb_id = page_get(page, 0x09);
    s->log_dest = page_get(page, 0x0D) >> 24;
    s->dest_mode = page_get(page, 0x0E) >> 28;
    s->spurious_vec = page_get(page, 0x0F);
    for (int i = 0; i < 8; i++) {
        s->isr[i] = page_get(page, 0x10 + i);
        s->tmr[i] = page_get(page, 0x18 + i);
        s->irr[i] = page_get(page, 0x20 + i);
    }
    s->esr = page_get(page, 0x28);
    s->icr[0] = page_get(page, 0x30);
    s->icr[1] = page_get(page, 0x31);
    for (int i = 0; i < 6; i++) s->lvt[i] = page_get(page, 0x32 + i);
    s->initial_count = page_get(page, 0x38);
    s->divide_conf = page_get(page, 0x3E);
    uint32_t v = s->divide_conf;
    // The divisor is coded in bits 0, 1 and 3, with bit 2 skipped. A value of 0 gives shift 1,
    // divide by 2; 0xB gives (3 | 4) + 1 = 8, which wraps to shift 0, divide by 1.
    s->count_shift = (((v & 3) | ((v & 8) >> 1)) + 1) & 7;
}

// The CPUID APIC feature (leaf 1 EDX) follows the global enable.
static void set_cpuid_apic(LocalApic *s, bool on)
{
    if (on) {
        cpu_set_apic_feature(s->cpu);
    } else {
        cpu_clear_apic_feature(s->cpu);
    }
}

int whpx_apic_set_base(LocalApic *s, bool has_x2apic, uint64_t val)
{
    const uint64_t base = val & ~0xFFFull;
    const uint64_t cur = s->apicbase;
    const bool v_extd = val & MSR_IA32_APICBASE_EXTD;
    const bool v_en = val & MSR_IA32_APICBASE_ENABLE;
    const bool cur_en = cur & MSR_IA32_APICBASE_ENABLE;
    const bool cur_extd = cur & MSR_IA32_APICBASE_EXTD;

    // The refusals come before any write, so a return of -1 leaves both the base and the CPUID
    // feature untouched.
    if (has_x2apic) {
        if (v_en && cur_en && cur_extd && !v_extd) return -1;  // x2APIC to xAPIC
        // Also refuses a value that sets EXTD while clearing ENABLE. The way out of x2APIC mode is
        // to clear both bits.
        if (!(v_en && cur_en) && v_extd) return -1;             // disabled to x2APIC
    } else if (v_extd) {
        return -1;
    }
    if (v_en && cur_en) {
        // The BSP bit is taken from the current value, so a write cannot change it. EXTD is
        // dropped here and put back below if the new value asks for it.
        s->apicbase = (cur & (MSR_IA32_APICBASE_BSP | MSR_IA32_APICBASE_ENABLE)) | base;
    } else if (v_en) {
        s->apicbase = (cur & MSR_IA32_APICBASE_BSP) | MSR_IA32_APICBASE_ENABLE | base;
        set_cpuid_apic(s, true);
    } else {
        s->apicbase = base | (cur & MSR_IA32_APICBASE_BSP);
        set_cpuid_apic(s, false);
    }
    // For example, writing 0xFEE00C00 over 0xFEE00900 with x2APIC on offer first yields
    // 0xFEE00900, which keeps BSP, and then 0xFEE00D00 here.
    if (has_x2apic && !(s->apicbase & MSR_IA32_APICBASE_EXTD) && v_extd) {
        s->apicbase |= MSR_IA32_APICBASE_EXTD;
    }
    return 0;
}

bool whpx_apic_msi_to_control(uint64_t addr, uint32_t data, bool all_xapic,
                              WhvInterruptControl *ic)
{
    uint32_t vector = data & 0xFF;
    if (vector == 0) {
        warn_report("Ignoring request for interrupt vector 0");
        return false;
    }
    memset(ic, 0, sizeof *ic);
    // For address 0xFEE01004 and data 0x8141 this gives type 1, logical destination mode, level
    // trigger, destination 1 and vector 0x41.
    ic->type = (data >> 8) & 7;
    ic->dest_mode = (addr >> 2) & 1;
    ic->trigger = (data >> 15) & 1;
    ic->destination = (addr >> 12) & 0xFF;
    ic->vector = vector;
    // Physical 0xFF is the broadcast address only in xAPIC mode. With an x2APIC present it could
    // be the ID of a single processor, so it is then left as it is.
    if (ic->destination == 0xFF && ic->dest_mode == 0 && all_xapic) {
        ic->destination = 0xFFFFFFFFu;
    }
    return true;
}

void whpx_send_msi(WhvPartition *p, uint64_t addr, uint32_t data, bool all_xapic)
{
    WhvInterruptControl ic;
    if (!whpx_apic_msi_to_control(addr, data, all_xapic, &ic)) return;
    WhvStatus hr = whv_request_interrupt(p, &ic);
    if (whv_failed(hr)) {
        fprintf(stderr,
                "KVM: injection failed, MSI (%llx, %x) delivery: %d, dest_mode: %d, "
                "trigger mode: %d, vector: %d, lost (%08lx)\n",
                (unsigned long long)addr, data, (int)ic.type, (int)ic.dest_mode,
                (int)ic.trigger, (int)ic.vector, (unsigned long)(uint32_t)hr);
    }
}

void whpx_apic_put(WhvPartition *p, uint32_t index, const LocalApic *s)
{
    WhvRegisterName name = WhvX64RegisterApicBase;
    WhvRegisterValue value;
    memset(&value, 0, sizeof value);
    // The base carries the APIC mode, so it goes in before the page whose ID register is laid out
    // for that mode.
    value.reg64 = s->apicbase;
    WhvStatus hr = whv_set_virtual_processor_registers(p, index, &name, 1, &value);
    // A refused base is only reported and the page is still sent, whereas a refused page ends the
    // process.
    if (whv_failed(hr)) {
        error_report("KVM: Failed to set MSR APIC base, hr=%08lx", (unsigned long)(uint32_t)hr);
    }
    uint8_t page[WHV_APIC_PAGE_SIZE];
    whpx_apic_record_to_page(s, page);
    hr = whv_set_interrupt_controller_state(p, index, page, sizeof page);
    if (whv_failed(hr)) {
        fprintf(stderr, "WHvSetVirtualProcessorInterruptControllerState failed: %08lx\n",
                (unsigned long)(uint32_t)hr);
        abort();
    }
}

void whpx_apic_get(WhvPartition *p, uint32_t index, LocalApic *s)
{
    uint8_t page[WHV_APIC_PAGE_SIZE];
    WhvStatus hr = whv_get_interrupt_controller_state(p, index, page, sizeof page);
    if (whv_failed(hr)) {
        fprintf(stderr, "WHvSetVirtualProcessorInterruptControllerState failed: %08lx\n",
                (unsigned long)(uint32_t)hr);
        abort();
    }
    whpx_apic_page_to_record(s, page);
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // The page supplies the initial count but not when it was loaded, so the countdown is taken to
    // start now. The timer is rearmed last because it needs the count and divisor just copied.
    s->initial_count_load_time = now;
    apic_rearm_timer(s, now);
}

void whpx_apic_reset(WhvPartition *p, uint32_t index, LocalApic *s)
{
    s->wait_for_sipi = 0;
    whpx_apic_put(p, index, s);
}

static uint64_t msi_read(void *, hwaddr, unsigned size)
{
    // A 4-byte read gives 0xFFFFFFFF. Eight bytes are handled apart because shifting a 64-bit
    // value by 64 is undefined.
    return size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
}

static void msi_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    auto *t = (WhpxApicMsiTarget *)opaque;
    // The address here is an offset into the window, which is enough because destination and mode
    // lie in its low 20 bits: offset 0x1004 means destination 1, logical mode.
    whpx_send_msi(t->partition, addr, (uint32_t)data, t->all_xapic ? t->all_xapic() : true);
}

static const MemoryRegionAccessOps msi_ops = [] {
    MemoryRegionAccessOps o {};
    o.read = msi_read;
    o.write = msi_write;
    o.endianness = DEVICE_LITTLE_ENDIAN;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.impl.min_size = 1;
    o.impl.max_size = 4;
    return o;
}();

void whpx_apic_msi_region_init(MemoryRegion *mr, Object *owner, WhpxApicMsiTarget *target)
{
    // The size spans offset bits 0 to 19, and bit 19 is the top bit of the destination field that
    // whpx_apic_msi_to_control decodes.
    memory_region_init_io(mr, owner, &msi_ops, target, "whpx-apic-msi", 0x100000);
}

// ---------------------------------------------------------------------------
// The device type

namespace {

// Shared by the windows of all these APICs, which hold its address, so it must outlive them.
// Realizing another APIC stores the same values again.
WhpxApicMsiTarget msi_target;

bool cpu_offers_x2apic(X86Vcpu *cpu)
{
    int w;
    uint64_t mask;
    // The order of the tests matters: w and mask are read only after the lookup has succeeded, and
    // a missing CPU counts as having no x2APIC.
    return cpu && x86_feature_lookup("x2apic", &w, &mask) && (cpu->env.features[w] & mask);
}

void whpx_apic_realize(DeviceState *dev, Error **)
{
    LocalApic *s = APIC_COMMON(dev);
    // The partition is read once, at realize time, so the accelerator must be initialised first or
    // the window would keep a null partition.
    msi_target.partition = whpx_partition();
    msi_target.all_xapic = whpx_apic_all_xapic;
    whpx_apic_msi_region_init(&s->mmio, OBJECT(s), &msi_target);
}

void whpx_apic_unrealize(DeviceState *) {}

int whpx_apic_hook_set_base(LocalApic *s, uint64_t val)
{
    return whpx_apic_set_base(s, cpu_offers_x2apic(s->cpu), val);
}

void whpx_apic_set_tpr(LocalApic *s, uint8_t val) { s->tpr = val; }
uint8_t whpx_apic_get_tpr(LocalApic *s) { return s->tpr; }
void whpx_apic_vapic_base_update(LocalApic *) {}
void whpx_apic_external_nmi(LocalApic *) {}

void whpx_apic_hook_send_msi(MsiMessage *msg)
{
    // The mode is worked out afresh for this message, since a guest can move an APIC to x2APIC
    // mode at run time.
    whpx_send_msi(whpx_partition(), msg->address, msg->data, whpx_apic_all_xapic());
}

// The record goes into the hypervisor once the CPU's virtual processor
// exists; until then the vCPU's creation writes it.
bool has_virtual_processor(LocalApic *s)
{
    return s->cpu && s->cpu->parent_obj.accel && whpx_partition();
}

void put_on_cpu(CPUState *cs, uintptr_t data)
{
    // The data argument is the LocalApic pointer passed as an integer, and the CPU index doubles
    // as the virtual processor index.
    whpx_apic_put(whpx_partition(), (uint32_t)cs->cpu_index, (const LocalApic *)data);
}

void whpx_apic_hook_reset(LocalApic *s)
{
    s->wait_for_sipi = 0;
    // The wait flag is cleared even without a virtual processor; only the push depends on one.
    if (has_virtual_processor(s)) run_on_cpu(&s->cpu->parent_obj, put_on_cpu, (uintptr_t)s);
}

void whpx_apic_post_load(LocalApic *s)
{
    if (has_virtual_processor(s)) run_on_cpu(&s->cpu->parent_obj, put_on_cpu, (uintptr_t)s);
}

void whpx_apic_class_init(ObjectClass *oc, void *)
{
    LocalApicClass *c = (LocalApicClass *)oc;
    c->realize = whpx_apic_realize;
    c->unrealize = whpx_apic_unrealize;
    c->set_base = whpx_apic_hook_set_base;
    c->set_tpr = whpx_apic_set_tpr;
    c->get_tpr = whpx_apic_get_tpr;
    c->send_msi = whpx_apic_hook_send_msi;
    c->reset = whpx_apic_hook_reset;
    c->post_load = whpx_apic_post_load;
    c->external_nmi = whpx_apic_external_nmi;
    c->vapic_base_update = whpx_apic_vapic_base_update;
}

const TypeDescriptor whpx_apic_type = {
    .name = TYPE_WHPX_APIC,
    .parent = TYPE_APIC_COMMON,
    .instance_size = sizeof(LocalApic),
    .class_size = sizeof(LocalApicClass),
    .class_init = whpx_apic_class_init,
};

void whpx_apic_register_types(void)
{
    // The lookup lets this run more than once without registering the name twice.
    if (!object_class_by_name(TYPE_WHPX_APIC)) type_register_static(&whpx_apic_type);
}

}  // namespace

bool whpx_apic_all_xapic(void)
{
    CPUState *cs;
    bool any = false;
    CPU_FOREACH(cs) {
        LocalApic *s = X86_CPU(cs)->apic_state;
        // A single vCPU without an APIC or in x2APIC mode settles the answer, so the loop stops
        // there.
        if (!s || (s->apicbase & MSR_IA32_APICBASE_EXTD)) return false;
        any = true;
    }
    // With no vCPUs the result is false, so physical destination 0xFF is not widened.
    return any;
}

type_init(whpx_apic_register_types)
