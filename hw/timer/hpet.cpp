// The High Precision Event Timer.
//
// Locking. The register window is served without the big lock. `lock`
// guards the device record; main-counter reads take no lock and use
// `counter_seq` as a sequence counter instead. The timer callback, the
// legacy inputs, reset and the saved-state hooks run under the big lock and
// take `lock` as well, so every path that touches the timer records is
// serialised by it (big lock first, then `lock`).
//
// Interrupt lines, FSB messages and the PIT's enable input need the big
// lock. A path holding `lock` never takes the big lock: it queues what it
// has to do on the device (`effects`, in the order the state changed) and,
// once `lock` is released, carries the queue out under the big lock (taking
// it when the caller does not hold it). The queue is emptied by one thread
// at a time, the holder of the big lock, so the lines see the changes in
// the order the device made them.
#include "hw/timer/hpet.h"

#include <glib.h>
#include <stddef.h>

#include <vector>

#include "hw/core/ydev-properties.h"
#include "hw/timer/hpet-trace.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

HpetFwConfig hpet_fw_cfg = {.count = UINT8_MAX, .hpet = {}};

struct HpetEffect {
    enum Kind : uint8_t { LINE, PULSE, FSB, PIT_ENABLE } kind;
    uint8_t line;
    uint8_t level;
    uint32_t data;
    uint64_t addr;
};

namespace {

constexpr int RTC_ISA_IRQ = 8;

// ---------------------------------------------------------------------------
// Helpers (callers hold `lock`)

uint64_t deposit64(uint64_t value, int start, int length, uint64_t field)
{
    uint64_t mask = (length >= 64 ? ~0ull : ((1ull << length) - 1)) << start;
    return (value & ~mask) | ((field << start) & mask);
}

bool hpet_enabled(Hpet *s) { return s->config & HPET_CFG_ENABLE; }
bool timer_is_periodic(HpetTimer *t) { return t->config & HPET_TN_PERIODIC; }
bool timer_enabled(HpetTimer *t) { return t->config & HPET_TN_ENABLE; }
bool timer_fsb_route(HpetTimer *t) { return t->config & HPET_TN_FSB_ENABLE; }

// Whether counter value a comes after b.
bool hpet_time_after(uint64_t a, uint64_t b) { return (int64_t)(b - a) < 0; }

uint64_t ns_to_ticks(uint64_t ns) { return ns / HPET_CLK_PERIOD; }

uint64_t hpet_get_ticks(Hpet *s)
{
    return ns_to_ticks(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + s->hpet_offset);
}

uint64_t hpet_calculate_cmp64(HpetTimer *t, uint64_t cur_tick, uint64_t target)
{
    if (t->config & HPET_TN_32BIT) {
        uint64_t result = deposit64(cur_tick, 0, 32, target);
        if (result < cur_tick) result += 0x100000000ull;
        return result;
    }
    return target;
}

uint64_t hpet_next_wrap(uint64_t cur_tick) { return (cur_tick | 0xFFFFFFFFull) + 1; }

void push_effect(Hpet *s, HpetEffect e)
{
    if (s->n_effects == s->effects_cap) {
        s->effects_cap = s->effects_cap ? 2 * s->effects_cap : 16;
        s->effects = g_renew(HpetEffect, s->effects, s->effects_cap);
    }
    s->effects[s->n_effects++] = e;
}

void set_line(Hpet *s, int line, int level)
{
    push_effect(s, {HpetEffect::LINE, (uint8_t)line, (uint8_t)level, 0, 0});
}

// Arms the timer for counter value TICK. The time in ns is TICK * 10 -
// hpet_offset; a value beyond what a signed 64-bit time holds never comes.
// EXPIRY: called from the expiry of the timer itself.
void hpet_arm(HpetTimer *t, uint64_t tick, bool expiry = false)
{
    Hpet *s = t->owner;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    uint64_t counter_ns = (uint64_t)now + s->hpet_offset;
    int64_t rem = (int64_t)(counter_ns % HPET_CLK_PERIOD);
    int64_t diff = (int64_t)(tick - counter_ns / HPET_CLK_PERIOD);
    int64_t ns;
    if (diff > 0 && diff > (INT64_MAX - now) / HPET_CLK_PERIOD) {
        ns = INT64_MAX;
    } else {
        diff = diff < -(INT64_MAX / 20) ? -(INT64_MAX / 20) : diff;
        ns = now - rem + diff * HPET_CLK_PERIOD;
        if (ns < 0) ns = 0;
    }
    // A periodic timer fires at most once a microsecond. Programming it
    // again for the expiry it already waits for changes nothing. When it
    // has just fired, its next expiry comes at least a microsecond after
    // that one and after now, whatever the guest's comparator and period
    // say: a period that moves the comparator backwards (64-bit periods of
    // 2^63 and more) must not fire it again and again at the same time.
    if (timer_is_periodic(t)) {
        if (expiry) {
            int64_t base = (int64_t)t->last_armed > now ? (int64_t)t->last_armed : now;
            if (base > INT64_MAX - 1000) base = INT64_MAX - 1000;
            if (ns - base < 1000) ns = base + 1000;
        } else {
            bool unchanged = timer_pending(&t->yavo_timer) && timer_expire_time_ns(&t->yavo_timer) == ns;
            if (!unchanged && (uint64_t)ns - t->last_armed < 1000) ns = (int64_t)t->last_armed + 1000;
        }
    }
    t->last_armed = (uint64_t)ns;
    t->parked = false;
    timer_mod_ns(&t->yavo_timer, ns);
}

// An expiry of T would only move its comparator on: no interrupt, no status
// bit. Such a timer (Linux leaves its broadcast timer like this when it
// shuts it down) would otherwise wake the main loop every period for nothing.
bool hpet_expiry_unseen(HpetTimer *t)
{
    Hpet *s = t->owner;
    return timer_is_periodic(t) && t->period != 0 && !timer_enabled(t) && !(t->config & HPET_TN_TYPE_LEVEL) &&
           !(s->isr & (1ull << t->tn));
}

// Brings a parked timer's comparator to where its expiries up to now (or
// up to the halted counter) would have moved it.
void hpet_catch_up(HpetTimer *t)
{
    Hpet *s = t->owner;
    if (!t->parked) {
        return;
    }
    uint64_t cur_tick = hpet_enabled(s) ? hpet_get_ticks(s) : s->hpet_counter;
    if (!hpet_time_after(t->cmp_extended, cur_tick)) {
        uint64_t behind = cur_tick - t->cmp_extended;
        t->cmp_extended += (behind / t->period + 1) * t->period;
    }
    t->cmp = (t->config & HPET_TN_32BIT) ? (uint32_t)t->cmp_extended : t->cmp_extended;
}

void update_irq(HpetTimer *t, int set)
{
    Hpet *s = t->owner;
    int route;
    if (t->tn <= 1 && (s->config & HPET_CFG_LEGACY)) {
        // Legacy replacement: timer 0 takes the PIT's IRQ 0, timer 1 the
        // RTC's IRQ 8.
        route = t->tn == 0 ? 0 : RTC_ISA_IRQ;
    } else {
        route = (int)((t->config & HPET_TN_INT_ROUTE_MASK) >> HPET_TN_INT_ROUTE_SHIFT);
    }
    uint64_t mask = 1ull << t->tn;
    if (set && (t->config & HPET_TN_TYPE_LEVEL)) {
        s->isr |= mask;
    } else {
        s->isr &= ~mask;
    }
    if (set && timer_enabled(t) && hpet_enabled(s)) {
        if (timer_fsb_route(t)) {
            push_effect(s, {HpetEffect::FSB, 0, 0, (uint32_t)t->fsb, t->fsb >> 32});
        } else if (t->config & HPET_TN_TYPE_LEVEL) {
            set_line(s, route, 1);
        } else {
            push_effect(s, {HpetEffect::PULSE, (uint8_t)route, 0, 0, 0});
        }
    } else if (!timer_fsb_route(t)) {
        set_line(s, route, 0);
    }
}

void hpet_set_timer(HpetTimer *t)
{
    Hpet *s = t->owner;
    t->wrap_flag = 0;
    uint64_t cur_tick = hpet_get_ticks(s);
    t->cmp_extended = hpet_calculate_cmp64(t, cur_tick, t->cmp);
    if ((t->config & HPET_TN_32BIT) && !timer_is_periodic(t)) {
        // A one-shot 32-bit timer also fires when the counter wraps.
        uint64_t wrap = hpet_next_wrap(cur_tick);
        if (hpet_time_after(t->cmp_extended, wrap)) {
            t->wrap_flag = 1;
            hpet_arm(t, wrap);
            return;
        }
    }
    hpet_arm(t, t->cmp_extended);
}

void hpet_del_timer(HpetTimer *t)
{
    timer_del(&t->yavo_timer);
    t->parked = false;
    if (t->owner->isr & (1ull << t->tn)) {
        // A level interrupt stays pending while the line follows the
        // enable bits.
        update_irq(t, 1);
    }
}

// Sequence counter of the lock-free main-counter readers.
void counter_write_begin(Hpet *s)
{
    __atomic_store_n(&s->counter_seq, s->counter_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void counter_write_end(Hpet *s)
{
    __atomic_store_n(&s->counter_seq, s->counter_seq + 1, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Effects (callers hold the big lock, not `lock`)

void apply_effect(Hpet *s, const HpetEffect &e)
{
    switch (e.kind) {
    case HpetEffect::LINE:
        yavo_set_irq(s->lines[e.line], e.level);
        break;
    case HpetEffect::PULSE:
        yavo_irq_pulse(s->lines[e.line]);
        break;
    case HpetEffect::FSB:
        address_space_stl_le(&address_space_memory, e.addr, e.data, MEMTXATTRS_UNSPECIFIED, nullptr);
        break;
    case HpetEffect::PIT_ENABLE:
        yavo_set_irq(s->pit_enable_out, e.level);
        break;
    }
}

void hpet_flush_effects(Hpet *s)
{
    std::vector<HpetEffect> batch;
    for (;;) {
        yavo_mutex_lock(&s->lock);
        batch.assign(s->effects, s->effects + s->n_effects);
        s->n_effects = 0;
        yavo_mutex_unlock(&s->lock);
        if (batch.empty()) return;
        for (const HpetEffect &e : batch) apply_effect(s, e);
    }
}

// Releases `lock` and carries out what was queued under it.
void hpet_unlock_and_flush(Hpet *s)
{
    bool queued = s->n_effects != 0;
    yavo_mutex_unlock(&s->lock);
    if (!queued) return;
    bool had_bql = bql_locked();
    if (!had_bql) bql_lock();
    hpet_flush_effects(s);
    if (!had_bql) bql_unlock();
}

// ---------------------------------------------------------------------------
// Timer expiry (under the big lock)

void hpet_timer(void *opaque)
{
    HpetTimer *t = (HpetTimer *)opaque;
    Hpet *s = t->owner;
    yavo_mutex_lock(&s->lock);
    // A register write that came between the expiry and this callback has
    // already reprogrammed or stopped the timer: this expiry is stale.
    if (timer_pending(&t->yavo_timer) || !hpet_enabled(s) || t->tn >= s->num_timers) {
        yavo_mutex_unlock(&s->lock);
        return;
    }
    uint64_t period = t->period;
    if (timer_is_periodic(t) && period != 0) {
        uint64_t cur_tick = hpet_get_ticks(s);
        t->cmp_extended += period;
        if (hpet_time_after(cur_tick, t->cmp_extended)) {
            // Catch up in one step, whatever the guest's period.
            uint64_t behind = cur_tick - t->cmp_extended;
            t->cmp_extended += (behind / period + (behind % period != 0)) * period;
        }
        t->cmp = (t->config & HPET_TN_32BIT) ? (uint32_t)t->cmp_extended : t->cmp_extended;
        if (hpet_expiry_unseen(t)) {
            timer_del(&t->yavo_timer);
            t->parked = true;
        } else {
            hpet_arm(t, t->cmp_extended, true);
        }
    } else if (t->wrap_flag) {
        t->wrap_flag = 0;
        hpet_arm(t, t->cmp_extended);
    }
    update_irq(t, 1);
    hpet_unlock_and_flush(s);
}

// ---------------------------------------------------------------------------
// Register window

uint64_t hpet_ram_read(void *opaque, hwaddr addr, unsigned size)
{
    Hpet *s = HPET(opaque);
    int shift = (int)(addr & 4) * 8;
    addr &= ~(hwaddr)4;
    trace_hpet_ram_read(addr);

    if (addr == HPET_COUNTER) {
        unsigned version;
        uint64_t cur_tick;
        do {
            version = __atomic_load_n(&s->counter_seq, __ATOMIC_ACQUIRE);
            if (__atomic_load_n(&s->config, __ATOMIC_RELAXED) & HPET_CFG_ENABLE) {
                cur_tick = ns_to_ticks(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) +
                                       __atomic_load_n(&s->hpet_offset, __ATOMIC_RELAXED));
            } else {
                cur_tick = __atomic_load_n(&s->hpet_counter, __ATOMIC_RELAXED);
            }
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
        } while ((version & 1) || version != __atomic_load_n(&s->counter_seq, __ATOMIC_RELAXED));
        trace_hpet_ram_read_reading_counter((uint8_t)(shift / 8), cur_tick);
        return cur_tick >> shift;
    }

    uint64_t value = 0;
    yavo_mutex_lock(&s->lock);
    if (addr < HPET_TN_REGS) {
        switch (addr) {
        case HPET_ID:
            value = s->capabilities;
            break;
        case HPET_CFG:
            value = s->config;
            break;
        case HPET_STATUS:
            value = s->isr;
            break;
        default:
            trace_hpet_ram_read_invalid();
            break;
        }
    } else {
        uint8_t tn = (uint8_t)((addr - HPET_TN_REGS) / HPET_TN_STRIDE);
        if (tn >= s->num_timers) {
            trace_hpet_timer_id_out_of_range(tn);
        } else {
            HpetTimer *t = &s->timer[tn];
            switch ((addr - HPET_TN_REGS) % HPET_TN_STRIDE) {
            case HPET_TN_CFG:
                value = t->config;
                break;
            case HPET_TN_CMP:
                hpet_catch_up(t);
                value = t->cmp;
                break;
            case HPET_TN_ROUTE:
                value = t->fsb;
                break;
            default:
                trace_hpet_ram_read_invalid();
                break;
            }
        }
    }
    yavo_mutex_unlock(&s->lock);
    (void)size;
    return value >> shift;
}

void hpet_write_timer(Hpet *s, HpetTimer *t, hwaddr reg, int shift, int len, uint64_t value)
{
    if (reg == HPET_TN_CFG || reg == HPET_TN_CMP) {
        hpet_catch_up(t);
    }
    switch (reg) {
    case HPET_TN_CFG: {
        trace_hpet_ram_write_tn_cfg((uint8_t)(shift / 8));
        uint64_t old_val = t->config;
        uint64_t new_val = deposit64(old_val, shift, len, value);
        new_val = (old_val & ~HPET_TN_CFG_WRITE_MASK) | (new_val & HPET_TN_CFG_WRITE_MASK);
        if ((old_val & HPET_TN_TYPE_LEVEL) && !(new_val & HPET_TN_TYPE_LEVEL)) {
            // Lowered under the old configuration, on the old route.
            update_irq(t, 0);
        }
        t->config = new_val;
        if (!(old_val & HPET_TN_ENABLE) && (new_val & HPET_TN_ENABLE) && (s->isr & (1ull << t->tn))) {
            update_irq(t, 1);
        }
        if (new_val & HPET_TN_32BIT) {
            t->cmp = (uint32_t)t->cmp;
            t->period = (uint32_t)t->period;
        }
        if (hpet_enabled(s)) hpet_set_timer(t);
        break;
    }
    case HPET_TN_CMP:
        if (t->config & HPET_TN_32BIT) {
            if (shift) {
                trace_hpet_ram_write_invalid_tn_cmp();
                break;
            }
            value = (uint32_t)value;
            len = 64;
        }
        trace_hpet_ram_write_tn_cmp((uint8_t)(shift / 8));
        if (!timer_is_periodic(t) || (t->config & HPET_TN_SETVAL)) {
            t->cmp = deposit64(t->cmp, shift, len, value);
        }
        if (timer_is_periodic(t)) t->period = deposit64(t->period, shift, len, value);
        t->config &= ~HPET_TN_SETVAL;
        if (hpet_enabled(s)) hpet_set_timer(t);
        break;
    case HPET_TN_ROUTE:
        t->fsb = deposit64(t->fsb, shift, len, value);
        break;
    default:
        trace_hpet_ram_write_invalid();
        break;
    }
}

void hpet_write_config(Hpet *s, int shift, int len, uint64_t value)
{
    uint64_t old_val = s->config;
    uint64_t new_val = deposit64(old_val, shift, len, value);
    new_val = (old_val & ~(uint64_t)HPET_CFG_WRITE_MASK) | (new_val & HPET_CFG_WRITE_MASK);

    counter_write_begin(s);
    __atomic_store_n(&s->config, new_val, __ATOMIC_RELAXED);
    if (!(old_val & HPET_CFG_ENABLE) && (new_val & HPET_CFG_ENABLE)) {
        // The counter resumes from where it was halted.
        __atomic_store_n(&s->hpet_offset,
                         s->hpet_counter * HPET_CLK_PERIOD - (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL),
                         __ATOMIC_RELAXED);
        for (int i = 0; i < s->num_timers; i++) {
            HpetTimer *t = &s->timer[i];
            if (timer_enabled(t) && (s->isr & (1ull << i))) update_irq(t, 1);
            hpet_set_timer(t);
        }
    } else if ((old_val & HPET_CFG_ENABLE) && !(new_val & HPET_CFG_ENABLE)) {
        __atomic_store_n(&s->hpet_counter, hpet_get_ticks(s), __ATOMIC_RELAXED);
        for (int i = 0; i < s->num_timers; i++) {
            hpet_catch_up(&s->timer[i]);
            hpet_del_timer(&s->timer[i]);
        }
    }
    counter_write_end(s);

    if (!(old_val & HPET_CFG_LEGACY) && (new_val & HPET_CFG_LEGACY)) {
        push_effect(s, {HpetEffect::PIT_ENABLE, 0, 0, 0, 0});
        set_line(s, 0, 0);
        set_line(s, RTC_ISA_IRQ, 0);
    } else if ((old_val & HPET_CFG_LEGACY) && !(new_val & HPET_CFG_LEGACY)) {
        set_line(s, 0, 0);
        push_effect(s, {HpetEffect::PIT_ENABLE, 0, 1, 0, 0});
        set_line(s, RTC_ISA_IRQ, s->rtc_irq_level);
    }
}

void hpet_ram_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    Hpet *s = HPET(opaque);
    int shift = (int)(addr & 4) * 8;
    int len = (int)size * 8 < 64 - shift ? (int)size * 8 : 64 - shift;
    addr &= ~(hwaddr)4;
    trace_hpet_ram_write(addr, value);

    yavo_mutex_lock(&s->lock);
    if (addr < HPET_TN_REGS) {
        switch (addr) {
        case HPET_ID:
            break;
        case HPET_CFG:
            hpet_write_config(s, shift, len, value);
            break;
        case HPET_STATUS: {
            uint64_t clear = deposit64(0, shift, len, value);
            for (int i = 0; i < s->num_timers; i++) {
                if (clear & s->isr & (1ull << i)) update_irq(&s->timer[i], 0);
            }
            break;
        }
        case HPET_COUNTER:
            if (hpet_enabled(s)) trace_hpet_ram_write_counter_write_while_enabled();
            counter_write_begin(s);
            __atomic_store_n(&s->hpet_counter, deposit64(s->hpet_counter, shift, len, value), __ATOMIC_RELAXED);
            counter_write_end(s);
            break;
        default:
            trace_hpet_ram_write_invalid();
            break;
        }
    } else {
        uint8_t tn = (uint8_t)((addr - HPET_TN_REGS) / HPET_TN_STRIDE);
        trace_hpet_ram_write_timer_id(tn);
        if (tn >= s->num_timers) {
            trace_hpet_timer_id_out_of_range(tn);
        } else {
            hpet_write_timer(s, &s->timer[tn], (addr - HPET_TN_REGS) % HPET_TN_STRIDE, shift, len, value);
        }
    }
    hpet_unlock_and_flush(s);
}

const MemoryRegionAccessOps hpet_ram_ops = {
    .read = hpet_ram_read,
    .write = hpet_ram_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 4, .max_size = 8},
    .impl = {.min_size = 4, .max_size = 8},
};

// ---------------------------------------------------------------------------
// Legacy inputs, reset, saved state, life cycle (under the big lock)

void hpet_handle_legacy_irq(void *opaque, int n, int level)
{
    Hpet *s = HPET(opaque);
    yavo_mutex_lock(&s->lock);
    bool legacy = s->config & HPET_CFG_LEGACY;
    if (n == HPET_LEGACY_PIT_INT) {
        if (!legacy) set_line(s, 0, level);
    } else {
        s->rtc_irq_level = (uint8_t)level;
        if (!legacy) set_line(s, RTC_ISA_IRQ, level);
    }
    hpet_unlock_and_flush(s);
}

void hpet_reset(DeviceState *d)
{
    Hpet *s = HPET(d);
    yavo_mutex_lock(&s->lock);
    // Halt first: stopping a timer whose level interrupt is pending then
    // lowers its line instead of raising it on the configuration that the
    // reset is about to drop.
    counter_write_begin(s);
    __atomic_store_n(&s->config, 0, __ATOMIC_RELAXED);
    counter_write_end(s);
    for (int i = 0; i < s->num_timers; i++) {
        HpetTimer *t = &s->timer[i];
        hpet_del_timer(t);
        t->cmp = ~0ull;
        t->config = HPET_TN_PERIODIC_CAP | HPET_TN_SIZE_CAP;
        if (s->flags & (1u << HPET_MSI_SUPPORT)) t->config |= HPET_TN_FSB_CAP;
        t->config |= (uint64_t)s->route_mask << HPET_TN_INT_ROUTE_CAP_SHIFT;
        t->period = 0;
        t->wrap_flag = 0;
    }
    push_effect(s, {HpetEffect::PIT_ENABLE, 0, 1, 0, 0});
    counter_write_begin(s);
    __atomic_store_n(&s->hpet_counter, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->hpet_offset, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->config, 0, __ATOMIC_RELAXED);
    counter_write_end(s);
    hpet_fw_cfg.hpet[s->instance].event_timer_block_id = (uint32_t)s->capabilities;
    hpet_fw_cfg.hpet[s->instance].address = SYS_BUS_DEVICE(s)->mmio[0].addr;
    s->rtc_irq_level = 0;
    hpet_unlock_and_flush(s);
}

int hpet_pre_save(void *opaque)
{
    Hpet *s = HPET(opaque);
    yavo_mutex_lock(&s->lock);
    if (hpet_enabled(s)) __atomic_store_n(&s->hpet_counter, hpet_get_ticks(s), __ATOMIC_RELAXED);
    // The stream carries armed timers only: a parked one is armed again and
    // parks after its next expiry on either side.
    for (int i = 0; i < s->num_timers; i++) {
        HpetTimer *t = &s->timer[i];
        if (t->parked) {
            hpet_catch_up(t);
            hpet_arm(t, t->cmp_extended);
        }
    }
    s->num_timers_save = s->num_timers;
    yavo_mutex_unlock(&s->lock);
    return 0;
}

int hpet_post_load(void *opaque, int)
{
    Hpet *s = HPET(opaque);
    yavo_mutex_lock(&s->lock);
    for (int i = 0; i < s->num_timers; i++) {
        HpetTimer *t = &s->timer[i];
        t->tn = (uint8_t)i;  // the stream's number is not trusted
        t->cmp_extended = hpet_calculate_cmp64(t, s->hpet_counter, t->cmp);
        t->last_armed = (uint64_t)(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - 1000000000LL);
    }
    yavo_mutex_unlock(&s->lock);
    return 0;
}

bool hpet_validate_num_timers(void *opaque, int)
{
    Hpet *s = HPET(opaque);
    return s->num_timers_save == s->num_timers;
}

bool hpet_rtc_irq_level_needed(void *opaque) { return HPET(opaque)->rtc_irq_level != 0; }
bool hpet_offset_needed(void *opaque) { return hpet_enabled(HPET(opaque)); }

const SavedStateField hpet_timer_fields[] = {
    vmstate_field("tn", offsetof(HpetTimer, tn), 1, &vmstate_info_uint8),
    vmstate_field("config", offsetof(HpetTimer, config), 8, &vmstate_info_uint64),
    vmstate_field("cmp", offsetof(HpetTimer, cmp), 8, &vmstate_info_uint64),
    vmstate_field("fsb", offsetof(HpetTimer, fsb), 8, &vmstate_info_uint64),
    vmstate_field("period", offsetof(HpetTimer, period), 8, &vmstate_info_uint64),
    vmstate_field("wrap_flag", offsetof(HpetTimer, wrap_flag), 1, &vmstate_info_uint8),
    vmstate_field("yavo_timer", offsetof(HpetTimer, yavo_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_hpet_timer = {
    .name = "hpet_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = hpet_timer_fields,
};

const SavedStateField hpet_rtc_irq_level_fields[] = {
    vmstate_field("rtc_irq_level", offsetof(Hpet, rtc_irq_level), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_hpet_rtc_irq_level = {
    .name = "hpet/rtc_irq_level",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hpet_rtc_irq_level_needed,
    .fields = hpet_rtc_irq_level_fields,
};

const SavedStateField hpet_offset_fields[] = {
    vmstate_field("hpet_offset", offsetof(Hpet, hpet_offset), 8, &vmstate_info_uint64),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_hpet_offset = {
    .name = "hpet/offset",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hpet_offset_needed,
    .fields = hpet_offset_fields,
};

const SavedStateDescription *const hpet_subsections[] = {&vmstate_hpet_rtc_irq_level, &vmstate_hpet_offset,
                                                         nullptr};

constexpr SavedStateField validate_num_timers()
{
    SavedStateField f = vmstate_field("num_timers must match", 0, 0, &vmstate_info_uint8, VMS_ARRAY | VMS_MUST_EXIST);
    f.num = 0;
    f.field_exists = hpet_validate_num_timers;
    return f;
}

constexpr SavedStateField timer_array()
{
    SavedStateField f = vmstate_field("timer", offsetof(Hpet, timer), sizeof(HpetTimer), nullptr,
                              VMS_NESTED | VMS_VARRAY_UINT8);
    f.count_offset = offsetof(Hpet, num_timers_save);
    f.nested = &vmstate_hpet_timer;
    return f;
}

const SavedStateField hpet_fields[] = {
    vmstate_field("config", offsetof(Hpet, config), 8, &vmstate_info_uint64),
    vmstate_field("isr", offsetof(Hpet, isr), 8, &vmstate_info_uint64),
    vmstate_field("hpet_counter", offsetof(Hpet, hpet_counter), 8, &vmstate_info_uint64),
    vmstate_field("num_timers_save", offsetof(Hpet, num_timers_save), 1, &vmstate_info_uint8),
    validate_num_timers(),
    timer_array(),
    vmstate_end_of_fields(),
};

void hpet_init(Object *obj)
{
    Hpet *s = HPET(obj);
    yavo_mutex_init(&s->lock);
    s->counter_seq = 0;
    memory_region_init_io(&s->window, obj, &hpet_ram_ops, s, "hpet", HPET_LEN);
    memory_region_enable_lockless_io(&s->window);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->window);
}

void hpet_finalize(Object *obj)
{
    Hpet *s = HPET(obj);
    g_free(s->effects);
    yavo_mutex_destroy(&s->lock);
}

void hpet_realize(DeviceState *dev, Error **errp)
{
    Hpet *s = HPET(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    if (s->num_timers < HPET_MIN_TIMERS || s->num_timers > HPET_MAX_TIMERS) {
        error_setg(errp, "hpet.num_timers must be between %d and %d", HPET_MIN_TIMERS, HPET_MAX_TIMERS);
        return;
    }
    if (!s->route_mask) {
        error_setg(errp, "hpet.hpet-intcap not initialized");
        return;
    }
    if (hpet_fw_cfg.count == UINT8_MAX) hpet_fw_cfg.count = 0;
    if (hpet_fw_cfg.count == HPET_MAX_INSTANCES) {
        error_setg(errp, "Only %d instances of HPET are allowed", HPET_MAX_INSTANCES);
        return;
    }
    s->instance = hpet_fw_cfg.count++;
    for (yavo_irq &line : s->lines) sysbus_init_irq(sbd, &line);
    for (int i = 0; i < HPET_MAX_TIMERS; i++) {
        HpetTimer *t = &s->timer[i];
        t->tn = (uint8_t)i;
        t->owner = s;
        timer_init_ns(&t->yavo_timer, YAVO_CLOCK_VIRTUAL, hpet_timer, t);
    }
    s->capabilities = (HPET_PERIOD_FS << 32) | 0x8086A001ull | ((uint64_t)(s->num_timers - 1) << 8);
    ydev_init_gpio_in(dev, hpet_handle_legacy_irq, 2);
    ydev_init_gpio_out(dev, &s->pit_enable_out, 1);
}

void hpet_unrealize(DeviceState *dev)
{
    Hpet *s = HPET(dev);
    yavo_mutex_lock(&s->lock);
    for (HpetTimer &t : s->timer) {
        timer_del(&t.yavo_timer);
        timer_deinit(&t.yavo_timer);
    }
    yavo_mutex_unlock(&s->lock);
}

const DeviceProperty hpet_device_properties[] = {
    DEFINE_PROP_UINT8("timers", Hpet, num_timers, HPET_MIN_TIMERS),
    DEFINE_PROP_BIT("msi", Hpet, flags, HPET_MSI_SUPPORT, false),
    DEFINE_PROP_UINT32("hpet-intcap", Hpet, route_mask, 0),
};

void hpet_device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = hpet_realize;
    dc->unrealize = hpet_unrealize;
    device_class_set_legacy_reset(dc, hpet_reset);
    dc->vmsd = &vmstate_hpet;
    device_class_set_props(dc, hpet_device_properties);
}

const TypeDescriptor hpet_device_type = {
    .name = TYPE_HPET,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(Hpet),
    .instance_init = hpet_init,
    .instance_finalize = hpet_finalize,
    .class_init = hpet_device_class_init,
};

void hpet_register_types(void)
{
    type_register_static(&hpet_device_type);
}

}  // namespace

type_init(hpet_register_types)

const SavedStateDescription vmstate_hpet = {
    .name = "hpet",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hpet_post_load,
    .pre_save = hpet_pre_save,
    .fields = hpet_fields,
    .subsections = hpet_subsections,
};
