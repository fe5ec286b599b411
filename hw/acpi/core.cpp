// ACPI fixed hardware: PM1 event and control, PM timer, GPE block, SCI.
#include "hw/acpi/acpi.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev.h"
#include "hw/nvram/fw_cfg.h"
#include "system/runstate.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/log.h"
#include "yapi/yapi-commands-acpi.h"
#include "yapi/yapi-events-run-state.h"

// ---------------------------------------------------------------------------
// PM timer

// ns * frequency / 1e9 rounded toward zero, exactly as the 128-bit
// product and division would give it, with one 64x64 multiplication on
// the read path: the high half of ns times frequency/1e9 in 0.64 fixed
// point falls short of the quotient by at most one (the scale's error times
// ns stays below one tick), and the remainder of the low halves, below
// 2e9 and so exact modulo 2^64, says whether to add it back.
static const uint64_t kPmTmrScale = (uint64_t)(((unsigned __int128)ACPI_PM_TIMER_FREQUENCY << 64) / 1000000000);

// The counter, the status bit and the overflow time are computed from this one conversion, so they
// agree on the instant a tick falls. For exactly one second the scaled product gives
// ACPI_PM_TIMER_FREQUENCY - 1, because the scale is rounded down; the remainder is then 1000000000
// and the comparison adds the missing tick.
int64_t acpi_pm_tmr_ticks(int64_t ns)
{
    if (ns < 0) {
        // The virtual clock starts at zero; a negative value only comes
        // from a caller's arithmetic: the plain division, toward zero.
        return (int64_t)(((__int128)ns * ACPI_PM_TIMER_FREQUENCY) / 1000000000);
    }
    uint64_t n = (uint64_t)ns;
    uint64_t q = (uint64_t)(((unsigned __int128)n * kPmTmrScale) >> 64);
    uint64_t rest = n * ACPI_PM_TIMER_FREQUENCY - q * 1000000000;
    return (int64_t)(q + (rest >= 1000000000));
}

// The first nanosecond at which the count has reached TICKS (rounded up:
// the overflow timer fired a fraction of a tick early would find the count
// one short, leave TMR_STS clear and set itself again for the same instant).
static int64_t acpi_pm_tmr_ticks_to_ns(int64_t ticks)
{
    // At the standard 3.579545 MHz the product passes the signed 64-bit range after about 43
    // minutes of ticks, hence the 128-bit type.
    __int128 p = (__int128)ticks * 1000000000;
    return (int64_t)((p + ACPI_PM_TIMER_FREQUENCY - 1) / ACPI_PM_TIMER_FREQUENCY);
}

// The guest sees a 24-bit counter, which wraps after 2^24 ticks, about 4.7 seconds. The value
// depends on the virtual clock alone, so the register block is not used.
uint32_t acpi_pm_tmr_get(AcpiPmRegisters *)
{
    return (uint32_t)(acpi_pm_tmr_ticks(cpus_get_virtual_clock()) & 0xFFFFFF);
}

// Picks the next multiple of 0x800000 strictly above the present count, the point where bit 23
// flips. From 0x900000 the sum is 0x1100000 and masking leaves 0x1000000; a count of exactly
// 0x800000 also gives 0x1000000, not itself.
void acpi_pm_tmr_calc_overflow_time(AcpiPmRegisters *ar)
{
    int64_t d = acpi_pm_tmr_ticks(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    ar->tmr.overflow_time = (d + 0x800000LL) & ~0x7fffffLL;
}

// Moves the timer to the stored overflow tick or stops it. acpi_update_sci calls this each time it
// runs, so the timer follows changes of the enable and status bits.
void acpi_pm_tmr_update(AcpiPmRegisters *ar, bool enable)
{
    if (enable) {
        timer_mod_ns(&ar->tmr.timer, acpi_pm_tmr_ticks_to_ns(ar->tmr.overflow_time));
    } else {
        timer_del(&ar->tmr.timer);
    }
}

// TMR_STS is not set here. It appears when acpi_pm1_evt_get_sts next compares the clock with
// overflow_time, which acpi_update_sci does; the callback given at init has to lead there for the
// interrupt to rise.
static void acpi_pm_tmr_timer(void *opaque)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)opaque;
    yavo_system_wakeup_request(WAKEUP_REASON_PMTIMER, nullptr);
    ar->tmr.update_sci(ar);
}

// Reads only the virtual clock: served without the big lock.
static uint64_t acpi_pm_tmr_read(void *opaque, hwaddr, unsigned)
{
    return acpi_pm_tmr_get((AcpiPmRegisters *)opaque);
}

// The counter is read-only, so guest writes are accepted and dropped.
static void acpi_pm_tmr_write(void *, hwaddr, uint64_t, unsigned)
{
}

// The guest may use 1 to 4 byte accesses while the handler works on 4 bytes, which is why it can
// ignore the address and size.
static const MemoryRegionAccessOps acpi_pm_tmr_ops = {
    .read = acpi_pm_tmr_read,
    .write = acpi_pm_tmr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// The callback goes into ar->tmr, the same field acpi_pm1_evt_init fills; the later of the two
// calls decides which one is used.
void acpi_pm_tmr_init(AcpiPmRegisters *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent)
{
    ar->tmr.update_sci = update_sci;
    timer_init_ns(&ar->tmr.timer, YAVO_CLOCK_VIRTUAL, acpi_pm_tmr_timer, ar);
    ar->tmr.timer_init = true;
    memory_region_init_io(&ar->tmr.io, memory_region_owner(parent), &acpi_pm_tmr_ops, ar,
                          "acpi-tmr", 4);
    memory_region_enable_lockless_io(&ar->tmr.io);
    // The blocks share one parent region: events at 0, control at 4, timer at 8.
    memory_region_add_subregion(parent, 8, &ar->tmr.io);
}

// With an overflow time of 0 the next status read finds the count already past it and sets
// TMR_STS; a guest write that clears the bit then computes a real overflow time.
void acpi_pm_tmr_reset(AcpiPmRegisters *ar)
{
    ar->tmr.overflow_time = 0;
    timer_del(&ar->tmr.timer);
}

// ---------------------------------------------------------------------------
// PM1 event

uint16_t acpi_pm1_evt_get_sts(AcpiPmRegisters *ar)
{
    // Bit 23 of the counter flips at each overflow time: TMR_STS follows.
    int64_t d = acpi_pm_tmr_ticks(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    // The status is latched on reading, so a guest that polls sees the overflow even with the
    // timer stopped. overflow_time stays put until the bit is cleared, so the bit cannot be lost
    // in between.
    if (d >= ar->tmr.overflow_time) {
        ar->pm1.evt.sts |= ACPI_BITMASK_TIMER_STATUS;
    }
    return ar->pm1.evt.sts;
}

// Bits written as 1 are cleared and bits written as 0 keep their value.
static void acpi_pm1_evt_write_sts(AcpiPmRegisters *ar, uint16_t val)
{
    // The status is brought up to date first. An overflow that has just happened is then cleared
    // by this write together with its overflow time.
    uint16_t sts = acpi_pm1_evt_get_sts(ar);
    if (sts & val & ACPI_BITMASK_TIMER_STATUS) {
        // Without a new overflow time the next read would find the count past the old one and set
        // TMR_STS again at once.
        acpi_pm_tmr_calc_overflow_time(ar);
    }
    ar->pm1.evt.sts &= ~val;
}

// The RTC and PM timer wake sources follow their enable bits, so the guest chooses here what may
// end a suspend.
static void acpi_pm1_evt_write_en(AcpiPmRegisters *ar, uint16_t val)
{
    ar->pm1.evt.en = val;
    yavo_system_wakeup_enable(WAKEUP_REASON_RTC, val & ACPI_BITMASK_RT_CLOCK_ENABLE);
    yavo_system_wakeup_enable(WAKEUP_REASON_PMTIMER, val & ACPI_BITMASK_TIMER_ENABLE);
}

// A press while the button is not enabled leaves no trace: no status bit is latched that a later
// enable could turn into an interrupt.
void acpi_pm1_evt_power_down(AcpiPmRegisters *ar)
{
    if (ar->pm1.evt.en & ACPI_BITMASK_POWER_BUTTON_ENABLE) {
        ar->pm1.evt.sts |= ACPI_BITMASK_POWER_BUTTON_STATUS;
        ar->tmr.update_sci(ar);
    }
}

// The wake sources are withdrawn as well, since they mirror the enable register that has just
// become 0.
void acpi_pm1_evt_reset(AcpiPmRegisters *ar)
{
    ar->pm1.evt.sts = 0;
    ar->pm1.evt.en = 0;
    yavo_system_wakeup_enable(WAKEUP_REASON_RTC, false);
    yavo_system_wakeup_enable(WAKEUP_REASON_PMTIMER, false);
}

static uint64_t acpi_pm_evt_read(void *opaque, hwaddr addr, unsigned)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)opaque;
    switch (addr) {
    case 0:
        return acpi_pm1_evt_get_sts(ar);
    case 2:
        return ar->pm1.evt.en;
    default:
        return 0;
    }
}

// Status and enable both feed the interrupt level and the overflow timer, so a write to either is
// followed by update_sci.
static void acpi_pm_evt_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)opaque;
    switch (addr) {
    case 0:
        acpi_pm1_evt_write_sts(ar, (uint16_t)val);
        ar->tmr.update_sci(ar);
        break;
    case 2:
        acpi_pm1_evt_write_en(ar, (uint16_t)val);
        ar->tmr.update_sci(ar);
        break;
    }
}

static const MemoryRegionAccessOps acpi_pm_evt_ops = {
    .read = acpi_pm_evt_read,
    .write = acpi_pm_evt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 2, false, nullptr},
    .impl = {2, 2, false},
};

void acpi_pm1_evt_init(AcpiPmRegisters *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent)
{
    ar->tmr.update_sci = update_sci;
    memory_region_init_io(&ar->pm1.evt.io, memory_region_owner(parent), &acpi_pm_evt_ops, ar,
                          "acpi-evt", 4);
    memory_region_add_subregion(parent, 0, &ar->pm1.evt.io);
}

// ---------------------------------------------------------------------------
// PM1 control

static void acpi_pm1_cnt_write(AcpiPmRegisters *ar, uint16_t val)
{
    // The sleep-enable bit is a trigger and is not stored, so it reads back as 0.
    ar->pm1.cnt.cnt = val & ~ACPI_BITMASK_SLEEP_ENABLE;
    if (!(val & ACPI_BITMASK_SLEEP_ENABLE)) {
        return;
    }
    // Bits 10 to 12 hold the sleep type. A write of 0x2000 carries sleep enable with type 0 and
    // powers off; 0x2400 carries type 1 and suspends. A type that matches no branch does nothing.
    unsigned sus_typ = (val >> 10) & 7;
    if (sus_typ == 0) {
        yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    } else if (sus_typ == 1) {
        yavo_system_suspend_request();
    } else if (sus_typ == ar->pm1.cnt.s4_val) {
        // Suspend to disk ends in a power-off; the event sent beforehand is what tells it apart
        // from a plain shutdown. Types 0 and 1 are tested earlier, so s4_val must be neither.
        yapi_event_send_suspend_disk();
        yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
}

// On an acpi_only machine SCI_EN keeps the value acpi_pm1_cnt_reset gave it. If both flags are
// set, enable wins.
void acpi_pm1_cnt_update(AcpiPmRegisters *ar, bool sci_enable, bool sci_disable)
{
    if (ar->pm1.cnt.acpi_only) {
        return;
    }
    if (sci_enable) {
        ar->pm1.cnt.cnt |= ACPI_BITMASK_SCI_ENABLE;
    } else if (sci_disable) {
        ar->pm1.cnt.cnt &= ~ACPI_BITMASK_SCI_ENABLE;
    }
}

static uint64_t acpi_pm_cnt_read(void *opaque, hwaddr addr, unsigned)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)opaque;
    // A byte read at offset 1 returns the upper half: 0x1C01 reads as 0x1C.
    return ar->pm1.cnt.cnt >> (addr * 8);
}

static void acpi_pm_cnt_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)opaque;
    // A write to the upper byte is joined with the stored lower byte, so that the full value is
    // judged at once. With 0x01 stored, writing 0x24 gives 0x2401, which requests type 1.
    if (addr == 1) {
        val = (val & 0xff) << 8 | (ar->pm1.cnt.cnt & 0xff);
    }
    acpi_pm1_cnt_write(ar, (uint16_t)val);
}

static const MemoryRegionAccessOps acpi_pm_cnt_ops = {
    .read = acpi_pm_cnt_read,
    .write = acpi_pm_cnt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 2, false, nullptr},
    .impl = {1, 2, false},
};

// The notifier is a member of AcpiPmRegisters and the offset leads back to the register block, so
// the one registered must be that embedded member and no copy.
static void acpi_notify_wakeup(Notifier *notifier, void *data)
{
    AcpiPmRegisters *ar = (AcpiPmRegisters *)((char *)notifier - offsetof(AcpiPmRegisters, wakeup));
    WakeupReason *reason = (WakeupReason *)data;
    switch (*reason) {
    case WAKEUP_REASON_RTC:
        ar->pm1.evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS;
        break;
    case WAKEUP_REASON_PMTIMER:
        ar->pm1.evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_TIMER_STATUS;
        break;
    case WAKEUP_REASON_OTHER:
        // A resume reads as a power-button wake.
        ar->pm1.evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_POWER_BUTTON_STATUS;
        break;
    default:
        break;
    }
}

// Entry n describes sleep state Sn: bit 7 says it is offered, the low bits give the sleep type.
// The types must match acpi_pm1_cnt_write: 0 powers off, 1 suspends, s4_val is suspend to disk.
// With s4_val 2 the S4 entry is 0x82, or 0x02 when disabled.
void acpi_system_states(uint8_t out[6], bool disable_s3, bool disable_s4, uint8_t s4_val)
{
    out[0] = 0x80;
    out[1] = 0;
    out[2] = 0;
    out[3] = (uint8_t)(disable_s3 ? 0x01 : 0x81);
    out[4] = (uint8_t)(s4_val | (disable_s4 ? 0 : 0x80));
    out[5] = 0x80;
}

void acpi_pm1_cnt_init(AcpiPmRegisters *ar, MemoryRegion *parent, bool disable_s3,
                       bool disable_s4, uint8_t s4_val, bool acpi_only)
{
    ar->pm1.cnt.s4_val = s4_val;
    ar->pm1.cnt.acpi_only = acpi_only;
    // The function pointer is set before registration, so a wakeup cannot meet an empty one. The
    // register block must stay in place as long as the notifier is registered.
    ar->wakeup.notify = acpi_notify_wakeup;
    yavo_register_wakeup_notifier(&ar->wakeup);
    yavo_register_wakeup_support();
    memory_region_init_io(&ar->pm1.cnt.io, memory_region_owner(parent), &acpi_pm_cnt_ops, ar,
                          "acpi-cnt", 2);
    memory_region_add_subregion(parent, 4, &ar->pm1.cnt.io);

    FWCfgDevice *fw_cfg = fw_cfg_find();
    if (fw_cfg) {
        // The file contents come from the heap and are not freed here, as they are still needed
        // after this function returns.
        uint8_t *states = (uint8_t *)g_malloc(6);
        acpi_system_states(states, disable_s3, disable_s4, s4_val);
        fw_cfg_add_file(fw_cfg, "etc/system-states", states, 6);
    }
}

// A machine that is acpi_only has no switch into ACPI mode, so it starts with SCI_EN already set.
void acpi_pm1_cnt_reset(AcpiPmRegisters *ar)
{
    ar->pm1.cnt.cnt = ar->pm1.cnt.acpi_only ? ACPI_BITMASK_SCI_ENABLE : 0;
}

// ---------------------------------------------------------------------------
// GPE

void acpi_gpe_init(AcpiPmRegisters *ar, uint8_t len)
{
    // The block is split evenly into status and enable bytes, which an odd length would not allow.
    assert(len % 2 == 0);
    ar->gpe.len = len;
    // Each array has the full length; only the first half of each is used.
    ar->gpe.sts = (uint8_t *)g_malloc0(len);
    ar->gpe.en = (uint8_t *)g_malloc0(len);
}

void acpi_gpe_reset(AcpiPmRegisters *ar)
{
    memset(ar->gpe.sts, 0, ar->gpe.len / 2);
    memset(ar->gpe.en, 0, ar->gpe.len / 2);
}

// With a length of 4, addresses 0 and 1 are status bytes and 2 and 3 enable bytes, so address 3
// reaches en[1]. Status bits are cleared by writing 1, enable bytes are replaced, and addresses
// past the block are ignored. The interrupt level is not recomputed here; that takes a call to
// acpi_update_sci.
void acpi_gpe_ioport_writeb(AcpiPmRegisters *ar, uint32_t addr, uint32_t val)
{
    uint32_t half = ar->gpe.len / 2;
    if (addr < half) {
        yavo_log_mask(LOG_TRACE, "acpi_gpe_sts_ioport_writeb addr=0x%x val=0x%02x\n", addr,
                      val & 0xff);
        ar->gpe.sts[addr] &= ~(uint8_t)val;
    } else if (addr < ar->gpe.len) {
        yavo_log_mask(LOG_TRACE, "acpi_gpe_en_ioport_writeb addr=0x%x val=0x%02x\n",
                      addr - half, val & 0xff);
        ar->gpe.en[addr - half] = (uint8_t)val;
    }
}

// Uses the same split as the write side; an address past the block reads as 0.
uint32_t acpi_gpe_ioport_readb(AcpiPmRegisters *ar, uint32_t addr)
{
    uint32_t half = ar->gpe.len / 2;
    uint32_t val = 0;
    if (addr < half) {
        val = ar->gpe.sts[addr];
        yavo_log_mask(LOG_TRACE, "acpi_gpe_sts_ioport_readb addr=0x%x val=0x%02x\n", addr, val);
    } else if (addr < ar->gpe.len) {
        val = ar->gpe.en[addr - half];
        yavo_log_mask(LOG_TRACE, "acpi_gpe_en_ioport_readb addr=0x%x val=0x%02x\n",
                      addr - half, val);
    }
    return val;
}

// The event is latched in the first status byte even if its enable bit is clear; the interrupt
// then rises once the bit is enabled and acpi_update_sci runs again.
void acpi_send_gpe_event(AcpiPmRegisters *ar, yavo_irq irq, AcpiEventStatusBits status)
{
    ar->gpe.sts[0] |= (uint8_t)status;
    acpi_update_sci(ar, irq);
}

void acpi_update_sci(AcpiPmRegisters *regs, yavo_irq irq)
{
    // The getter must run first: it refreshes TMR_STS in the stored status, which the timer
    // condition below reads directly. Of the GPE block, byte 0 alone counts towards the level.
    int sci_level = ((acpi_pm1_evt_get_sts(regs) & regs->pm1.evt.en & ACPI_PM1_SCI_MASK) != 0) ||
                    ((regs->gpe.sts[0] & regs->gpe.en[0]) != 0);
    yavo_set_irq(irq, sci_level);
    // The overflow timer runs while TMR_EN is set and TMR_STS clear.
    acpi_pm_tmr_update(regs, (regs->pm1.evt.en & ACPI_BITMASK_TIMER_ENABLE) &&
                                 !(regs->pm1.evt.sts & ACPI_BITMASK_TIMER_STATUS));
}

// ---------------------------------------------------------------------------
// The ACPI device interface

void acpi_send_event(DeviceState *dev, AcpiEventStatusBits event)
{
    AcpiDeviceIfClass *adevc = (AcpiDeviceIfClass *)object_class_dynamic_cast(
        object_get_class(OBJECT(dev)), TYPE_ACPI_DEVICE_IF);
    // A device without the interface, or without this hook, drops the event silently.
    if (adevc && adevc->send_event) {
        adevc->send_event(dev, event);
    }
}

ACPIOSTInfoList *ymp_query_acpi_ospm_status(Error **errp)
{
    bool ambiguous = false;
    // The lookup by type works only with a single ACPI device; none and several both end in the
    // same error.
    Object *obj = object_resolve_path_type("", TYPE_ACPI_DEVICE_IF, &ambiguous);
    if (!obj || ambiguous) {
        error_setg(errp, "command is not supported, missing ACPI device");
        return nullptr;
    }
    AcpiDeviceIfClass *adevc = (AcpiDeviceIfClass *)object_class_dynamic_cast(
        object_get_class(obj), TYPE_ACPI_DEVICE_IF);
    ACPIOSTInfoList *head = nullptr;
    ACPIOSTInfoList **tail = &head;
    if (adevc->ospm_status) {
        // The hook gets the address of tail so that it can append and move the end forward, as
        // acpi_cpu_ospm_status does. With no hook the result is a null list and no error.
        adevc->ospm_status(DEVICE(obj), &tail);
    }
    return head;
}

static void acpi_core_register_types(void)
{
    // An interface carries no instance data, so the class size is what matters: it makes room for
    // the hooks called above.
    static const TypeDescriptor info = {
        .name = TYPE_ACPI_DEVICE_IF,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(AcpiDeviceIfClass),
    };
    type_register_static(&info);
}

type_init(acpi_core_register_types)
