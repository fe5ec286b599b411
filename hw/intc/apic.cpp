// The emulated local APIC.
#include "hw/intc/apic.h"

#include <assert.h>
#include <glib.h>
#include <inttypes.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/intc/apic-trace.h"
#include "hw/intc/i8259.h"
#include "hw/intc/ioapic.h"
#include "hw/pci/msi.h"
#include "system/cpus.h"
#include "system/physmem.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "yom/object.h"

namespace {

// Emulates the per-CPU interrupt controller. MSIs and IPIs are matched against a process-wide
// table of APICs, while timer and LINT inputs go through the local vector table; fixed interrupts
// end up as bits in the target's IRR. apic_update_irq then signals the CPU, and apic_get_interrupt
// moves the winning vector from IRR to ISR, where it holds back its own and lower priority classes
// until an EOI. The MMIO window and the x2APIC MSRs share one pair of register functions. An
// optional guest memory page mirrors the TPR, so code syncs from it before use and back to it
// after changes.
enum {
    APIC_DM_FIXED = 0,
    APIC_DM_LOWPRI = 1,
    APIC_DM_SMI = 2,
    APIC_DM_NMI = 4,
    APIC_DM_INIT = 5,
    APIC_DM_SIPI = 6,
    APIC_DM_EXTINT = 7,
    APIC_TRIGGER_LEVEL = 1 << 15,
    APIC_SV_ENABLE = 1 << 8,
    APIC_SV_DIRECTED_IO = 1 << 12,
    APIC_ESR_ILLEGAL_ADDRESS = 1 << 7,
    APIC_DESTMODE_FLAT = 0xF,
    APIC_DESTMODE_CLUSTER = 0x0,
    // The INIT request of a vCPU.
    APIC_CPU_INTERRUPT_INIT = 0x400,
    // VAPIC page synchronisation kinds.
    SYNC_FROM_VAPIC = 1,
    SYNC_TO_VAPIC = 2,
    SYNC_ISR_IRR_TO_VAPIC = 4,
    TPR_ACCESS_READ = 0,
    TPR_ACCESS_WRITE = 1,
};

// The process-wide table of APICs by initial APIC ID, and the bitmap of
// its entries that hold an APIC (destinations only ever visit those).
LocalApic **local_apics;
uint32_t *present_apics;
// Kept a multiple of 32, so that max_apic_words full words cover the table exactly and the word
// loops never index past its end.
uint32_t max_apics;
uint32_t max_apic_words;

void ensure_table(void)
{
    if (!local_apics) apic_set_max_apic_id(32);
}

// ---------------------------------------------------------------------------
// 256-bit sets

void set_bit256(uint32_t *tab, int v) { tab[v >> 5] |= 1u << (v & 31); }
void clear_bit256(uint32_t *tab, int v) { tab[v >> 5] &= ~(1u << (v & 31)); }
bool test_bit256(const uint32_t *tab, int v) { return tab[v >> 5] & (1u << (v & 31)); }

// Scans from the top word down, since a higher vector has higher priority. With only bit 4 of word
// 1 set, clz gives 27 and the result is 32 + 31 - 27 = 36. Empty words are skipped because
// __builtin_clz is undefined for 0.
int highest_bit256(const uint32_t *tab)
{
    for (int i = 7; i >= 0; i--) {
        if (tab[i]) return i * 32 + 31 - __builtin_clz(tab[i]);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Destination bitmasks over the APIC table

// Destination masks up to this many words live on the caller's stack;
// larger APIC tables (thousands of CPUs) take a heap buffer.
enum { DEST_MASK_STACK_WORDS = 32 };

// w may point at the struct's own local array, so a DestMask must not be copied. Pair each
// mask_init with a mask_release, and do not resize the table in between, as the size is read again
// from max_apic_words.
struct DestMask {
    uint32_t *w;
    uint32_t local[DEST_MASK_STACK_WORDS];
};

// An empty mask over the whole table.
void mask_init(DestMask *m)
{
    m->w = max_apic_words <= DEST_MASK_STACK_WORDS ? m->local : g_new(uint32_t, max_apic_words);
    memset(m->w, 0, max_apic_words * sizeof(uint32_t));
}
void mask_release(DestMask *m)
{
    if (m->w != m->local) g_free(m->w);
}
void mask_set(DestMask *m, uint32_t i) { m->w[i >> 5] |= 1u << (i & 31); }
void mask_clear(DestMask *m, uint32_t i) { m->w[i >> 5] &= ~(1u << (i & 31)); }
// Every APIC there is: entries without one are never visited anyway.
void mask_fill(DestMask *m) { memcpy(m->w, present_apics, max_apic_words * sizeof(uint32_t)); }

// Every APIC present in the table whose bit is set, in table order.
#define FOREACH_APIC(apic, mask)                                                               \
    for (uint32_t wi_ = 0; wi_ < max_apic_words; wi_++)                                        \
        for (uint32_t bits_ = (mask)->w[wi_]; bits_; bits_ &= bits_ - 1)                       \
            if (((apic) = local_apics[wi_ * 32 + (uint32_t)__builtin_ctz(bits_)]) != nullptr)

// Every APIC present in the table with its index.
#define FOREACH_PRESENT_APIC(i, apic)                                                          \
    for (uint32_t wi_ = 0; wi_ < max_apic_words; wi_++)                                        \
        for (uint32_t bits_ = present_apics[wi_]; bits_; bits_ &= bits_ - 1)                   \
            if (((i) = wi_ * 32 + (uint32_t)__builtin_ctz(bits_)), ((apic) = local_apics[i]) != nullptr)

// Adds the matching APICs to a mask the caller has already cleared. dest_mode 0 compares physical
// IDs, anything else logical ones. Each APIC is judged by its own mode, so one destination can be
// read as 32 bits by one CPU and as 8 bits by another.
void apic_get_delivery_bitmask(DestMask *mask, uint32_t dest, int dest_mode)
{
    uint32_t i;
    LocalApic *a;
    // The 32-bit broadcast. In physical mode it reaches every APIC; in logical mode it selects all
    // x2APIC ones here, and the loop below still tests the others on the low 8 bits.
    if (dest == 0xFFFFFFFFu) {
        if (!dest_mode) {
            mask_fill(mask);
            return;
        }
        FOREACH_PRESENT_APIC(i, a) {
            if (is_x2apic_mode(a)) mask_set(mask, i);
        }
    }
    FOREACH_PRESENT_APIC(i, a) {
        bool x2 = is_x2apic_mode(a);
        bool match = false;
        if (!dest_mode) {
            match = x2 ? dest == a->initial_id : (dest & 0xFF) == a->id;
            // 0xFF is a broadcast only for APICs outside x2APIC mode; for the others it is plain
            // ID 255.
            if (dest == 0xFF && !x2) match = true;
        } else if (x2) {
            // The upper 16 bits name the cluster and the lower 16 its members: 0x00010004 selects
            // the CPU with bit 2 in cluster 1.
            match = (dest >> 16) == (a->x2apic_logical_id >> 16) && (dest & a->x2apic_logical_id & 0xFFFF);
        } else {
            uint8_t b = dest & 0xFF;
            if (a->dest_mode == APIC_DESTMODE_FLAT) {
                match = b & a->log_dest;
            } else if (a->dest_mode == APIC_DESTMODE_CLUSTER) {
                // The high nibble is the cluster, with 0xF meaning all of them, and the low nibble
                // a member mask. Destination 0x23 matches log_dest 0x21: same cluster 2, and 3 & 1
                // is not zero.
                match = ((b & 0xF0) == 0xF0 || (b & 0xF0) == (a->log_dest & 0xF0)) && (b & a->log_dest & 0x0F);
            }
        }
        if (match) mask_set(mask, i);
    }
}

// ---------------------------------------------------------------------------
// VAPIC page

void apic_sync_vapic(LocalApic *s, int sync_type)
{
    if (!s->vapic_addr) return;
    uint8_t page[5];
    if (sync_type & SYNC_FROM_VAPIC) {
        address_space_rw(&address_space_memory, s->vapic_addr, MEMTXATTRS_UNSPECIFIED, page, sizeof(page), false);
        s->tpr = page[0];
    }
    if (sync_type & (SYNC_TO_VAPIC | SYNC_ISR_IRR_TO_VAPIC)) {
        int isr = highest_bit256(s->isr);
        int irr = highest_bit256(s->irr);
        page[0] = s->tpr;
        page[1] = isr < 0 ? 0 : (uint8_t)(isr & 0xF0);
        page[2] = 0;
        page[3] = irr < 0 ? 0 : (uint8_t)irr;
        page[4] = 1;
        // The full write replaces the TPR byte too and must run on the APIC's own vCPU thread. The
        // partial one starts at byte 1 and covers three bytes, leaving the guest's TPR and the
        // enabled flag alone.
        if (sync_type & SYNC_TO_VAPIC) {
            assert(yavo_cpu_is_self(((CPUState *)(s->cpu))) && "yavo_cpu_is_self(((CPUState *)(s->cpu)))");
            address_space_write_rom(&address_space_memory, s->vapic_addr, MEMTXATTRS_UNSPECIFIED, page, 5);
        } else {
            address_space_write_rom(&address_space_memory, s->vapic_addr + 1, MEMTXATTRS_UNSPECIFIED, page + 1, 3);
        }
    }
}

// ---------------------------------------------------------------------------
// Priority and output

CPUState *apic_cs(LocalApic *s) { return (CPUState *)s->cpu; }

// The vector to present, 0 when none, -1 when held by priority.
int apic_irq_pending(LocalApic *s)
{
    if (!(s->spurious_vec & APIC_SV_ENABLE)) return 0;
    int irrv = highest_bit256(s->irr);
    if (irrv < 0) return 0;
    int ppr = apic_get_ppr(s);
    // Only the upper nibble counts as priority. With a PPR of 0x50, vector 0x5A is held back and
    // 0x61 goes through.
    if (ppr && (irrv & 0xF0) <= (ppr & 0xF0)) return -1;
    return irrv;
}

bool pic_path_active(LocalApic *s)
{
    // The explicit > 0 matters: apic_accept_pic_intr returns -1 when there is no APIC, which would
    // otherwise count as true.
    return apic_accept_pic_intr(s) > 0 && isa_pic && pic_get_output(isa_pic);
}

void apic_update_irq(LocalApic *s)
{
    CPUState *cs = apic_cs(s);
    if (!cs) return;
    // From another thread the target is only asked to poll, which leaves the priority decision to
    // code running on that CPU.
    if (!apic_cpu_is_self(s)) {
        cpu_interrupt(cs, CPU_INTERRUPT_POLL);
        return;
    }
    if (apic_irq_pending(s) > 0) {
        cpu_interrupt(cs, CPU_INTERRUPT_HARD);
    } else if (!pic_path_active(s)) {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
    }
}

void apic_set_irq(LocalApic *s, int vector, int trigger_mode)
{
    vector &= 0xFF;
    // Must run before the bit is set: a vector already pending in IRR merges with the new one and
    // is reported as not delivered.
    kvm_report_irq_delivered(!test_bit256(s->irr, vector));
    set_bit256(s->irr, vector);
    // TMR remembers the trigger mode until the EOI, where apic_eoi uses it to decide whether the
    // I/O APIC must be told.
    if (trigger_mode) {
        set_bit256(s->tmr, vector);
    } else {
        clear_bit256(s->tmr, vector);
    }
    // The guest may have changed its TPR in the page without an exit, so it is fetched before
    // apic_update_irq compares priorities. The write back leaves the TPR byte out.
    if (s->vapic_addr) apic_sync_vapic(s, SYNC_ISR_IRR_TO_VAPIC | SYNC_FROM_VAPIC);
    apic_update_irq(s);
}

void apic_cpu_request(LocalApic *s, int mask)
{
    if (apic_cs(s)) cpu_interrupt(apic_cs(s), mask);
}

void apic_local_deliver(LocalApic *s, int vector)
{
    uint32_t lvt = s->lvt[vector];
    trace_apic_local_deliver(vector, (lvt >> 8) & 7);
    if (lvt & APIC_LVT_MASKED) return;
    switch ((lvt >> 8) & 7) {
    case APIC_DM_FIXED: {
        int trigger = 0;
        // The trigger bit of the LVT entry is honoured for the two LINT pins only; the other local
        // sources are delivered as edge.
        if (vector == APIC_LVT_LINT0 || vector == APIC_LVT_LINT1) trigger = (lvt & APIC_TRIGGER_LEVEL) != 0;
        apic_set_irq(s, lvt & 0xFF, trigger);
        break;
    }
    case APIC_DM_SMI:
        apic_cpu_request(s, CPU_INTERRUPT_SMI);
        break;
    case APIC_DM_NMI:
        apic_cpu_request(s, CPU_INTERRUPT_NMI);
        break;
    case APIC_DM_EXTINT:
        // No vector is recorded in IRR here, because for ExtINT it comes from the 8259 and not
        // from the LVT entry.
        apic_cpu_request(s, CPU_INTERRUPT_HARD);
        break;
    default:
        break;
    }
}

// Ends the highest vector in service, not one named by the guest; with nothing in service it has
// no effect. The ISR bit is cleared before the broadcast, which can deliver a still asserted level
// interrupt again at once.
void apic_eoi(LocalApic *s)
{
    int isrv = highest_bit256(s->isr);
    if (isrv < 0) return;
    clear_bit256(s->isr, isrv);
    if (!(s->spurious_vec & APIC_SV_DIRECTED_IO) && test_bit256(s->tmr, isrv)) ioapic_eoi_broadcast(isrv);
    apic_sync_vapic(s, SYNC_FROM_VAPIC | SYNC_TO_VAPIC);
    apic_update_irq(s);
}

// ---------------------------------------------------------------------------
// Delivery

void apic_bus_deliver(const DestMask *mask, int delivery_mode, int vector, int trigger_mode)
{
    LocalApic *a;
    switch (delivery_mode) {
    case APIC_DM_LOWPRI:
        // Lowest priority goes to the first matching APIC in table order; its current priority is
        // not compared. The callers own the mask, so returning from inside the loop leaks nothing.
        FOREACH_APIC(a, mask) {
            apic_set_irq(a, vector, trigger_mode);
            return;
        }
        return;
    case APIC_DM_FIXED:
    case APIC_DM_EXTINT:
        FOREACH_APIC(a, mask) apic_set_irq(a, vector, trigger_mode);
        return;
    case APIC_DM_SMI:
        FOREACH_APIC(a, mask) apic_cpu_request(a, CPU_INTERRUPT_SMI);
        return;
    case APIC_DM_NMI:
        FOREACH_APIC(a, mask) apic_cpu_request(a, CPU_INTERRUPT_NMI);
        return;
    case APIC_DM_INIT:
        FOREACH_APIC(a, mask) apic_cpu_request(a, APIC_CPU_INTERRUPT_INIT);
        return;
    default:
        return;
    }
}

// Shorthand 0 uses the destination, 1 is the sender alone, 2 is everyone and 3 is everyone but the
// sender. Only for 0 do dest and dest_mode matter.
void apic_deliver(LocalApic *s, uint32_t dest, int dest_mode, int delivery_mode, int vector,
                  int trigger_mode, int shorthand)
{
    DestMask mask;
    mask_init(&mask);
    switch (shorthand) {
    case 0:
        apic_get_delivery_bitmask(&mask, dest, dest_mode);
        break;
    case 1:
        if (s->initial_id < max_apics) mask_set(&mask, s->initial_id);
        break;
    case 2:
        mask_fill(&mask);
        break;
    default:
        mask_fill(&mask);
        if (s->initial_id < max_apics) mask_clear(&mask, s->initial_id);
        break;
    }
    LocalApic *a;
    if (delivery_mode == APIC_DM_INIT && (s->icr[0] & APIC_TRIGGER_LEVEL) && !(s->icr[0] & (1u << 14))) {
        // INIT level de-assert: arbitration IDs take the APIC IDs.
        FOREACH_APIC(a, &mask) a->arb_id = a->id;
    } else if (delivery_mode == APIC_DM_SIPI) {
        FOREACH_APIC(a, &mask) {
            // The vector is stored before the request is raised, since apic_sipi reads it when the
            // target handles the request.
            a->sipi_vector = vector;
            apic_cpu_request(a, CPU_INTERRUPT_SIPI);
        }
    } else {
        apic_bus_deliver(&mask, delivery_mode, vector, trigger_mode);
    }
    mask_release(&mask);
}

// Outside x2APIC mode the destination comes from the ICR high word, which the guest must write
// first, as writing the low word sends. Example: 0xC4500 decodes to shorthand 3, delivery mode 5
// and vector 0, an INIT to all other CPUs.
void apic_send_ipi(LocalApic *s, uint64_t val)
{
    s->icr[0] = (uint32_t)val;
    uint32_t dest;
    if (is_x2apic_mode(s)) {
        s->icr[1] = (uint32_t)(val >> 32);
        dest = s->icr[1];
    } else {
        dest = s->icr[1] >> 24;
    }
    uint32_t lo = s->icr[0];
    apic_deliver(s, dest, (lo >> 11) & 1, (lo >> 8) & 7, lo & 0xFF, (lo >> 15) & 1, (lo >> 18) & 3);
}

// ---------------------------------------------------------------------------
// Timer

void apic_timer(void *opaque)
{
    LocalApic *s = APIC_COMMON(opaque);
    apic_local_deliver(s, APIC_LVT_TIMER);
    // Re-arms from the planned expiry in next_time, not from the clock, so that a late callback
    // does not shift the base of the next period.
    apic_rearm_timer(s, s->next_time);
}

// ---------------------------------------------------------------------------
// Registers

void apic_report_tpr(LocalApic *s, int access)
{
    if (!apic_report_tpr_access_enabled() || !s->cpu) return;
    // The instruction pointer of the accessing instruction.
    cpu_synchronize_state(apic_cs(s));
    apic_handle_tpr_access_report(s, s->cpu->env.eip, access);
}

// Shared failure path for unknown register indexes: records the error in ESR and returns -1.
// Writers pass a null value pointer; readers get 0.
int illegal(LocalApic *s, uint64_t *value)
{
    s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
    if (value) *value = 0;
    return -1;
}

// Called after a LINT0 LVT write. If the entry was unmasked while the 8259 output was already
// high, no new level change will come, so the interrupt is delivered now.
void lint0_check_pic(LocalApic *s)
{
    if (pic_path_active(s)) {
        apic_local_deliver(s, APIC_LVT_LINT0);
        apic_update_irq(s);
    }
}

}  // namespace

bool is_x2apic_mode(LocalApic *s) { return s->apicbase & MSR_IA32_APICBASE_EXTD; }

bool apic_cpu_is_self(LocalApic *s)
{
    CPUState *cs = apic_cs(s);
    return cs && cs->vcpu_thread && yavo_cpu_is_self(cs);
}

// The higher of the TPR and the class of the top vector in service. TPR 0x30 with vector 0x52 in
// service gives 0x50; TPR 0x58 with the same vector gives 0x58, since equal classes return the
// TPR.
int apic_get_ppr(LocalApic *s)
{
    int isrv = highest_bit256(s->isr);
    if (isrv >= 0 && (s->tpr >> 4) < (isrv >> 4)) return isrv & 0xF0;
    return s->tpr;
}

// index is the MMIO offset divided by 16, which is also the x2APIC MSR number relative to its
// base. Returns 0 on success and -1 on failure, with *value set to 0 on failure, so value must not
// be null.
int apic_register_read(LocalApic *s, int index, uint64_t *value)
{
    const bool x2 = is_x2apic_mode(s);
    uint64_t val = 0;
    switch (index) {
    case 0x02:
        // x2APIC mode shows the full 32-bit ID, the older layout an 8-bit one in the top byte: ID
        // 3 reads as 0x03000000.
        val = x2 ? s->initial_id : (uint32_t)s->id << 24;
        break;
    case 0x03:
        val = s->version | ((APIC_LVT_NB - 1) << 16);
        break;
    case 0x08:
        apic_sync_vapic(s, SYNC_FROM_VAPIC);
        apic_report_tpr(s, TPR_ACCESS_READ);
        val = s->tpr;
        break;
    case 0x09:
        val = 0;
        break;
    case 0x0A:
        val = (uint32_t)apic_get_ppr(s);
        break;
    case 0x0B:
        val = 0;
        break;
    case 0x0D:
        val = x2 ? s->x2apic_logical_id : (uint32_t)s->log_dest << 24;
        break;
    case 0x0E:
        if (x2) {
            *value = 0;
            return -1;
        }
        val = ((uint32_t)s->dest_mode << 28) | 0x0FFFFFFFu;
        break;
    case 0x0F:
        val = s->spurious_vec;
        break;
    case 0x10 ... 0x17:
        val = s->isr[index & 7];
        break;
    case 0x18 ... 0x1F:
        val = s->tmr[index & 7];
        break;
    case 0x20 ... 0x27:
        val = s->irr[index & 7];
        break;
    case 0x28:
        val = s->esr;
        break;
    case 0x30:
    case 0x31:
        val = s->icr[index & 1];
        break;
    case 0x32 ... 0x37:
        val = s->lvt[index - 0x32];
        break;
    case 0x38:
        val = s->initial_count;
        break;
    case 0x39:
        val = apic_get_current_count(s);
        break;
    case 0x3E:
        val = s->divide_conf;
        break;
    default:
        return illegal(s, value);
    }
    trace_apic_register_read(index, val);
    *value = val;
    return 0;
}

int apic_register_write(LocalApic *s, int index, uint64_t value)
{
    const bool x2 = is_x2apic_mode(s);
    const uint32_t val = (uint32_t)value;
    trace_apic_register_write(index, value);
    switch (index) {
    case 0x02:
        if (x2) return -1;
        s->id = val >> 24;
        break;
    // Writes to these registers succeed without changing anything.
    case 0x03:
    case 0x09:
    case 0x0A:
    case 0x10 ... 0x28:
    case 0x39:
        break;
    case 0x08:
        // The access is reported before the value changes. The new TPR must then reach the page,
        // or the next sync from it would bring the old value back.
        apic_report_tpr(s, TPR_ACCESS_WRITE);
        s->tpr = val & 0xFF;
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        apic_update_irq(s);
        break;
    case 0x0B:
        apic_eoi(s);
        break;
    case 0x0D:
        if (x2) return -1;
        s->log_dest = val >> 24;
        break;
    case 0x0E:
        if (x2) return -1;
        s->dest_mode = val >> 28;
        break;
    case 0x0F:
        s->spurious_vec = val & 0x1FF;
        // The enable bit or the spurious vector may have changed, and apic_irq_pending reports
        // nothing while the APIC is software-disabled, so the request line is worked out again.
        apic_update_irq(s);
        break;
    case 0x30:
        apic_send_ipi(s, x2 ? value : val);
        break;
    case 0x31:
        if (x2) return -1;
        s->icr[1] = val;
        break;
    case 0x32 ... 0x37: {
        int n = index - 0x32;
        s->lvt[n] = val;
        if (n == APIC_LVT_TIMER) {
            apic_rearm_timer(s, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
        } else if (n == APIC_LVT_LINT0) {
            lint0_check_pic(s);
        }
        break;
    }
    case 0x38:
        s->initial_count = val;
        // One clock reading serves as both load time and re-arm base, so the current count and the
        // expiry are measured from the same instant.
        s->initial_count_load_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        apic_rearm_timer(s, s->initial_count_load_time);
        break;
    case 0x3E:
        apic_set_divide_conf(s, val);
        break;
    case 0x3F:
        if (!x2) return -1;
        // The self-IPI register: an edge-triggered fixed interrupt sent with shorthand 1, which
        // ignores the destination. It exists in x2APIC mode only.
        apic_deliver(s, s->initial_id, 0, APIC_DM_FIXED, val & 0xFF, 0, 1);
        break;
    default:
        return illegal(s, nullptr);
    }
    return 0;
}

int apic_msr_read(LocalApic *s, int index, uint64_t *value)
{
    if (!s || !is_x2apic_mode(s)) return -1;
    return apic_register_read(s, index, value);
}

int apic_msr_write(LocalApic *s, int index, uint64_t value)
{
    if (!s || !is_x2apic_mode(s)) return -1;
    return apic_register_write(s, index, value);
}

void apic_poll_irq(LocalApic *s)
{
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    apic_update_irq(s);
}

// Picks the vector the CPU is to take and acknowledges it by moving it from IRR to ISR. Returns -1
// when there is none or the 8259 goes first, and the spurious vector when the pending one is held
// back by priority; in that case IRR and ISR stay untouched.
int apic_get_interrupt(LocalApic *s)
{
    if (!s || !(s->spurious_vec & APIC_SV_ENABLE)) return -1;
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    int intno = apic_irq_pending(s);
    if (intno == 0 || pic_path_active(s)) {
        if (intno != 0) apic_local_deliver(s, APIC_LVT_LINT0);
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return -1;
    }
    if (intno < 0) {
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return s->spurious_vec & 0xFF;
    }
    clear_bit256(s->irr, intno);
    set_bit256(s->isr, intno);
    apic_sync_vapic(s, SYNC_TO_VAPIC);
    // The vector now in service raises the PPR, so lower pending ones no longer count and the
    // request is dropped unless something still outranks it.
    apic_update_irq(s);
    return intno;
}

// Returns -1 without an APIC, 0 when an enabled APIC has LINT0 masked, and otherwise whether an
// 8259 exists. With the APIC globally disabled the mask is ignored, so PIC interrupts still reach
// the CPU.
int apic_accept_pic_intr(LocalApic *s)
{
    if (!s) return -1;
    if ((s->apicbase & MSR_IA32_APICBASE_ENABLE) && (s->lvt[APIC_LVT_LINT0] & APIC_LVT_MASKED)) return 0;
    return isa_pic != nullptr;
}

void apic_deliver_pic_intr(LocalApic *s, int level)
{
    if (level) {
        apic_local_deliver(s, APIC_LVT_LINT0);
        return;
    }
    uint32_t lvt = s->lvt[APIC_LVT_LINT0];
    switch ((lvt >> 8) & 7) {
    case APIC_DM_FIXED:
        // A falling line withdraws a level-triggered interrupt from IRR; an edge-triggered one has
        // been latched and stays pending.
        if (!(lvt & APIC_TRIGGER_LEVEL)) break;
        clear_bit256(s->irr, lvt & 0xFF);
        apic_update_irq(s);
        break;
    case APIC_DM_EXTINT:
        apic_update_irq(s);
        break;
    default:
        break;
    }
}

void apic_sipi(LocalApic *s)
{
    // Only a CPU waiting after INIT reacts. The flag is cleared below, so the second SIPI of the
    // usual start-up sequence does not restart a running CPU.
    if (!s->wait_for_sipi || !s->cpu) return;
    X86CpuArchState *env = &s->cpu->env;
    uint32_t v = (uint32_t)s->sipi_vector & 0xFF;
    // Real-mode code segment for the vector: the CPU comes out of INIT in
    // real mode with a 64 KiB limit.
    env->segs[R_CS].selector = v << 8;
    // Real-mode base is the selector times 16: vector 0x9F gives selector 0x9F00 and base 0x9F000.
    env->segs[R_CS].base = (uint64_t)v << 12;
    env->segs[R_CS].limit = 0xFFFF;
    env->eip = 0;
    apic_cs(s)->halted = 0;
    s->wait_for_sipi = 0;
}

int apic_get_highest_priority_irr(LocalApic *s)
{
    return s ? highest_bit256(s->irr) : -1;
}

void apic_set_max_apic_id(uint32_t max_apic_id)
{
    // Rounds up to whole bitmap words: 33 gives 64 entries. The sum is done in 64 bits so that a
    // huge argument cannot wrap, and 0 still yields a table of 32.
    uint64_t n = ((uint64_t)max_apic_id + 31) & ~31ull;
    if (!n) n = 32;
    // The table is sized before any APIC exists; entries of a previous
    // table (tests, a second machine) are kept where they fit.
    LocalApic **tab = g_new0(LocalApic *, n);
    uint32_t *present = g_new0(uint32_t, n / 32);
    if (local_apics) {
        for (uint32_t i = 0; i < max_apics && i < n; i++) {
            tab[i] = local_apics[i];
            if (tab[i]) present[i >> 5] |= 1u << (i & 31);
        }
        g_free(local_apics);
        g_free(present_apics);
    }
    local_apics = tab;
    present_apics = present;
    max_apics = (uint32_t)n;
    max_apic_words = (uint32_t)(n / 32);
}

void apic_send_msi(MsiMessage *msg)
{
    ensure_table();
    uint64_t addr = msg->address;
    uint32_t data = msg->data;
    // The low eight destination bits sit in address bits 12 to 19, and the upper address word
    // supplies the higher ones in place: 0x100FEE03000 gives destination 0x103.
    uint32_t dest = (uint32_t)(((addr >> 12) & 0xFF) | (addr >> 32));
    int dest_mode = (addr >> 2) & 1;
    int delivery = (data >> 8) & 7;
    int vector = data & 0xFF;
    int trigger = (data >> 15) & 1;
    trace_apic_deliver_irq(dest, dest_mode, delivery, vector, trigger);
    DestMask mask;
    mask_init(&mask);
    apic_get_delivery_bitmask(&mask, dest, dest_mode);
    apic_bus_deliver(&mask, delivery, vector, trigger);
    mask_release(&mask);
}

namespace {

// ---------------------------------------------------------------------------
// The MMIO window

// The APIC of the vCPU the calling thread runs: the window serves every
// CPU and works on the accessing CPU's own APIC.
LocalApic *current_apic(void)
{
    return current_cpu ? X86_CPU(current_cpu)->apic_state : nullptr;
}

uint64_t apic_mem_read(void *, hwaddr addr, unsigned size)
{
    if (size < 4) return 0;
    LocalApic *s = current_apic();
    if (!s) return UINT64_MAX;
    // Registers are visible here only in plain xAPIC mode; a disabled APIC or one in x2APIC mode
    // reads as all ones.
    if ((s->apicbase & (MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD)) != MSR_IA32_APICBASE_ENABLE) {
        return 0xFFFFFFFFu;
    }
    uint64_t val = 0;
    apic_register_read(s, (int)((addr >> 4) & 0xFF), &val);
    return val;
}

void apic_mem_write(void *, hwaddr addr, uint64_t val, unsigned size)
{
    if (size < 4) return;
    int index = (int)((addr >> 4) & 0xFF);
    // The window doubles as the MSI target. Offset 0x3000 is a message to destination 3, while
    // 0x080 is the caller's own TPR. This path comes before the current CPU lookup because devices
    // also write here, with no vCPU involved.
    if (addr > 0xFFF || index == 0) {
        MsiMessage msg = {addr, (uint32_t)val};
        apic_send_msi(&msg);
        return;
    }
    LocalApic *s = current_apic();
    if (!s) return;
    apic_register_write(s, index, (uint32_t)val);
}

const MemoryRegionAccessOps apic_io_ops = {
    .read = apic_mem_read,
    .write = apic_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Model hooks

void apic_realize(DeviceState *dev, Error **errp)
{
    LocalApic *s = APIC_COMMON(dev);
    ensure_table();
    // Checked before anything is set up, so a failed realize leaves no timer, window or table
    // entry behind.
    if (s->initial_id >= max_apics) {
        error_setg(errp, "APIC ID %" PRIu32 " is outside the APIC table (%" PRIu32 " entries)", s->initial_id,
                   max_apics);
        return;
    }
    memory_region_init_io(&s->mmio, OBJECT(s), &apic_io_ops, s, "apic-msi", 0x100000);
    // An EOI written here re-delivers a level interrupt that is still
    // asserted as an MSI write into this same window.
    s->mmio.owner_guard = nullptr;
    timer_init_ns(&s->timer, YAVO_CLOCK_VIRTUAL, apic_timer, s);
    local_apics[s->initial_id] = s;
    present_apics[s->initial_id >> 5] |= 1u << (s->initial_id & 31);
    msi_nonbroken = true;
}

void apic_unrealize(DeviceState *dev)
{
    LocalApic *s = APIC_COMMON(dev);
    timer_del(&s->timer);
    timer_deinit(&s->timer);
    // The slot is cleared only if it still holds this APIC, so another one registered under the
    // same ID is not removed. Pointer and bitmap bit must change together, as the destination
    // loops rely on both.
    if (s->initial_id < max_apics && local_apics[s->initial_id] == s) {
        local_apics[s->initial_id] = nullptr;
        present_apics[s->initial_id >> 5] &= ~(1u << (s->initial_id & 31));
    }
}

// Refuses illegal mode changes with -1 before touching any state. x2APIC mode can be entered only
// from enabled xAPIC mode and left only by disabling, so from disabled, 0xFEE00C00 is rejected
// while 0xFEE00800 followed by 0xFEE00C00 works.
int apic_set_base(LocalApic *s, uint64_t val)
{
    const bool has_x2 = apic_cpu_has_x2apic && apic_cpu_has_x2apic(s->cpu);
    const uint32_t cur = s->apicbase;
    const bool en = val & MSR_IA32_APICBASE_ENABLE;
    const bool extd = val & MSR_IA32_APICBASE_EXTD;
    const uint32_t cur_mode = cur & (MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD);
    if (!has_x2 && extd) return -1;
    if (extd && !en) return -1;
    if (!cur_mode && en && extd) return -1;
    if (cur_mode == (MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD) && en && !extd) return -1;

    // The BSP flag is taken from the current value, so a write cannot change it. EXTD falls
    // outside both masks and stays clear unless it is set again below.
    s->apicbase = ((uint32_t)val & 0xFFFFF000u) | (cur & (MSR_IA32_APICBASE_BSP | MSR_IA32_APICBASE_ENABLE));
    if (!en) {
        s->apicbase &= ~MSR_IA32_APICBASE_ENABLE;
        cpu_clear_apic_feature(s->cpu);
        s->spurious_vec &= ~APIC_SV_ENABLE;
    } else if (!(cur & MSR_IA32_APICBASE_ENABLE)) {
        s->apicbase |= MSR_IA32_APICBASE_ENABLE;
        cpu_set_apic_feature(s->cpu);
    }
    if (has_x2 && extd) {
        s->apicbase |= MSR_IA32_APICBASE_EXTD;
        s->log_dest = (uint8_t)((1u << (s->initial_id & 15)) & 0xFF);
    }
    return 0;
}

void apic_set_tpr(LocalApic *s, uint8_t val)
{
    // With a guest page in use the page is the source of the TPR, and a value stored here would be
    // overwritten by the next sync. Otherwise the 4-bit value becomes the priority class: 5 is
    // stored as 0x50.
    if (s->vapic_addr) return;
    s->tpr = (uint8_t)(val << 4);
    apic_update_irq(s);
}

uint8_t apic_get_tpr(LocalApic *s)
{
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    return s->tpr >> 4;
}

void apic_vapic_base_update(LocalApic *s) { apic_sync_vapic(s, SYNC_TO_VAPIC); }

// The external NMI pin is LINT1, so whether an NMI, another interrupt or nothing results depends
// on how the guest programmed that entry.
void apic_external_nmi(LocalApic *s) { apic_local_deliver(s, APIC_LVT_LINT1); }

// Fetches the TPR from the guest page so that the saved state does not hold an older value.
void apic_pre_save(LocalApic *s) { apic_sync_vapic(s, SYNC_FROM_VAPIC); }

void apic_post_load(LocalApic *s)
{
    // -1 marks a timer that was not running; it is deleted so that no expiry from before the load
    // can fire.
    if (s->timer_expiry != -1) {
        timer_mod_ns(&s->timer, s->timer_expiry);
    } else {
        timer_del(&s->timer);
    }
}

void apic_class_init(ObjectClass *klass, void *)
{
    LocalApicClass *k = (LocalApicClass *)klass;
    k->realize = apic_realize;
    k->unrealize = apic_unrealize;
    k->set_base = apic_set_base;
    k->set_tpr = apic_set_tpr;
    k->get_tpr = apic_get_tpr;
    k->vapic_base_update = apic_vapic_base_update;
    k->external_nmi = apic_external_nmi;
    k->pre_save = apic_pre_save;
    k->post_load = apic_post_load;
    k->send_msi = apic_send_msi;
}

const TypeDescriptor apic_type = {
    .name = TYPE_APIC,
    .parent = TYPE_APIC_COMMON,
    .instance_size = sizeof(LocalApic),
    .class_size = sizeof(LocalApicClass),
    .class_init = apic_class_init,
};

void apic_register_types(void)
{
    type_register_static(&apic_type);
}

}  // namespace

type_init(apic_register_types)
