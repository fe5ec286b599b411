// The ICH9 TCO watchdog.
#include "hw/acpi/tco.h"

#include "hw/acpi/ich9.h"
#include "hw/isa/lpc_ich9.h"
#include "hw/watchdog/watchdog.h"
#include "migration/vmstate.h"
#include "util/log.h"

// Counts down in virtual time for the guest and acts when it stops reloading. Port accesses enter
// through tco_io_readw and tco_io_writew, whose register switches read or change a TcoRegs and arm
// or disarm its timer. When that timer fires, tco_timer_expired records the timeout and then
// either raises an SMI and rearms, or performs the watchdog action and stays stopped. The port
// handlers and the timer callback share timeouts_no, the expiries since the last reload, and
// expire_time, which is -1 while nothing is armed. acpi_pm_tco_init has to run first, since expiry
// follows the lpc and smi_en pointers it stores.
enum {
    TCO_RLD = 0x00,
    TCO_DAT_IN = 0x02,
    TCO_DAT_OUT = 0x03,
    TCO1_STS = 0x04,
    TCO2_STS = 0x06,
    TCO1_CNT = 0x08,
    TCO2_CNT = 0x0a,
    TCO_MESSAGE1 = 0x0c,
    TCO_MESSAGE2 = 0x0d,
    TCO_WDCNT = 0x0e,
    SW_IRQ_GEN = 0x10,
    TCO_TMR = 0x12,

    TCO_RLD_DEFAULT = 0x0000,
    TCO_DAT_IN_DEFAULT = 0x00,
    TCO_DAT_OUT_DEFAULT = 0x00,
    TCO1_STS_DEFAULT = 0x0000,
    TCO2_STS_DEFAULT = 0x0000,
    TCO1_CNT_DEFAULT = 0x0000,
    TCO2_CNT_DEFAULT = 0x0008,
    TCO_MESSAGE1_DEFAULT = 0x00,
    TCO_MESSAGE2_DEFAULT = 0x00,
    TCO_WDCNT_DEFAULT = 0x00,
    TCO_TMR_DEFAULT = 0x0004,
    SW_IRQ_GEN_DEFAULT = 0x03,

    TCO1_STS_MASK = 0xe870,
    TCO2_STS_MASK = 0xfff8,
    TCO1_CNT_MASK = 0xfeff,

    SMI_EN_TCO_EN = 1 << 13,
    TCO_DAT_IN_STS = 1 << 1,
    TCO_DAT_OUT_STS = 1 << 2,
};

// A countdown of 0 or 1 is refused even with the halt bit clear. The power-on values (tmr 4, cnt1
// 0) pass, yet nothing runs until the guest writes TCO_RLD or TCO1_CNT.
static bool can_start_tco_timer(const TcoRegs *tr)
{
    return !(tr->tco.cnt1 & TCO_TMR_HLT) && tr->tco.tmr > 1;
}

// The count is the low ten bits of tmr, so at most 1023 ticks, about 614 s.
static uint16_t get_ticks(const TcoRegs *tr)
{
    return tr->tco.tmr & 0x3ff;
}

static void tco_timer_reload(TcoRegs *tr)
{
    int ticks = get_ticks(tr);
    // The cast must come before the product: the default 4 ticks make 2400000000 ns, which is more
    // than a 32-bit int holds.
    int64_t nsec = (int64_t)ticks * TCO_TICK_NSEC;
    yavo_log_mask(LOG_TRACE, "tco_timer_reload ticks=%d (%lld ms)\n", ticks, (long long)(nsec / 1000000));
    // The deadline is kept beside the timer because reads of TCO_RLD work out the remaining ticks
    // from it.
    tr->expire_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + nsec;
    timer_mod_ns(&tr->tco_timer, tr->expire_time);
}

// The -1 and the timer removal belong together: with a stale deadline, TCO_RLD would go on reading
// as a running countdown.
static void tco_timer_stop(TcoRegs *tr)
{
    tr->expire_time = -1;
    timer_del(&tr->tco_timer);
}

static bool tco_no_reboot(const TcoRegs *tr)
{
    Ich9Lpc *lpc = tr->lpc;
    // The register is stored as four bytes, lowest first. The top byte is cast so that shifting it
    // by 24 cannot reach the sign bit of an int.
    uint32_t gcs = lpc->chip_config[ICH9_CC_GCS] | lpc->chip_config[ICH9_CC_GCS + 1] << 8 |
                   lpc->chip_config[ICH9_CC_GCS + 2] << 16 | (uint32_t)lpc->chip_config[ICH9_CC_GCS + 3] << 24;
    return lpc->noreboot || (gcs & ICH9_CC_GCS_NO_REBOOT);
}

static void tco_timer_expired(void *opaque)
{
    TcoRegs *tr = (TcoRegs *)opaque;
    bool strap = tr->lpc->noreboot;
    bool no_reboot = tco_no_reboot(tr);
    yavo_log_mask(LOG_TRACE, "tco_timer_expired timeouts_no=%d no_reboot=%d/%d\n", tr->timeouts_no, strap,
                  no_reboot && !strap);
    tr->tco.rld = 0;
    tr->tco.sts1 |= TCO_TIMEOUT;
    // The first expiry makes this 1 and falls through to the SMI. The second makes it 2, sets both
    // second-timeout bits and starts the count of expiries over.
    if (++tr->timeouts_no == 2) {
        tr->tco.sts2 |= TCO_SECOND_TO_STS | TCO_BOOT_STS;
        tr->timeouts_no = 0;
        // The action path returns early, so this expiry raises no SMI and does not rearm. With
        // no-reboot in force the code goes on below and the countdown repeats.
        if (!no_reboot) {
            watchdog_perform_action();
            tco_timer_stop(tr);
            return;
        }
    }
    if (*tr->smi_en & SMI_EN_TCO_EN) {
        ich9_generate_smi();
    }
    // rld was zeroed above and now takes the full count again, matching the deadline set next.
    tr->tco.rld = tr->tco.tmr;
    tco_timer_reload(tr);
}

static uint32_t tco_ioport_readw(TcoRegs *tr, uint32_t addr)
{
    switch (addr) {
    case TCO_RLD:
        if (tr->expire_time != -1) {
            int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
            // A callback that runs late can leave the deadline in the past; the remaining time is
            // then 0, not negative.
            int64_t left = tr->expire_time > now ? tr->expire_time - now : 0;
            // Division rounds down: of 4 ticks, 3 are read after exactly one tick and still 3
            // after one and a half. The result replaces the low ten bits of rld only.
            uint16_t rld = (uint16_t)(left / TCO_TICK_NSEC);
            return (tr->tco.rld & 0xfc00) | rld;
        }
        return tr->tco.rld;
    case TCO_DAT_IN:
        return tr->tco.din;
    case TCO_DAT_OUT:
        return tr->tco.dout;
    case TCO1_STS:
        return tr->tco.sts1;
    case TCO2_STS:
        return tr->tco.sts2;
    case TCO1_CNT:
        return tr->tco.cnt1;
    case TCO2_CNT:
        return tr->tco.cnt2;
    case TCO_MESSAGE1:
        return tr->tco.msg1;
    case TCO_MESSAGE2:
        return tr->tco.msg2;
    case TCO_WDCNT:
        return tr->tco.wdcnt;
    case TCO_TMR:
        return tr->tco.tmr;
    case SW_IRQ_GEN:
        return tr->sw_irq_gen;
    }
    // Offsets inside a register match no case, so a byte read at offset 1 gives 0 and not the high
    // half of TCO_RLD.
    return 0;
}

static void tco_ioport_writew(TcoRegs *tr, uint32_t addr, uint32_t val)
{
    switch (addr) {
    case TCO_RLD:
        // A reload makes the next expiry a first one again, so a guest that reloads in time never
        // reaches the second stage.
        tr->timeouts_no = 0;
        if (can_start_tco_timer(tr)) {
            tr->tco.rld = tr->tco.tmr;
            tco_timer_reload(tr);
        } else {
            // With the countdown unable to start, the written value is simply kept: after tmr = 1,
            // writing 0x55 reads back 0x55.
            tr->tco.rld = (uint16_t)val;
        }
        break;
    case TCO_DAT_IN:
        tr->tco.din = (uint8_t)val;
        tr->tco.sts1 |= TCO_DAT_IN_STS;
        // This SMI is raised without looking at SMI_EN, unlike the one at expiry. TCO_DAT_OUT only
        // sets its status bit.
        ich9_generate_smi();
        break;
    case TCO_DAT_OUT:
        tr->tco.dout = (uint8_t)val;
        tr->tco.sts1 |= TCO_DAT_OUT_STS;
        break;
    case TCO1_STS:
        tr->tco.sts1 = (uint16_t)(val & TCO1_STS_MASK);
        break;
    case TCO2_STS:
        tr->tco.sts2 = (uint16_t)(val & TCO2_STS_MASK);
        break;
    case TCO1_CNT:
        // TCO_LOCK, once set, stays.
        tr->tco.cnt1 = (uint16_t)((val & TCO1_CNT_MASK) | (tr->tco.cnt1 & TCO_LOCK));
        // A write with the halt bit clear restarts the countdown from tmr, even if it was already
        // running, but leaves timeouts_no as it is.
        if (can_start_tco_timer(tr)) {
            tr->tco.rld = tr->tco.tmr;
            tco_timer_reload(tr);
        } else {
            tco_timer_stop(tr);
        }
        break;
    case TCO2_CNT:
        tr->tco.cnt2 = (uint16_t)val;
        break;
    case TCO_MESSAGE1:
        tr->tco.msg1 = (uint8_t)val;
        break;
    case TCO_MESSAGE2:
        tr->tco.msg2 = (uint8_t)val;
        break;
    case TCO_WDCNT:
        tr->tco.wdcnt = (uint8_t)val;
        break;
    case TCO_TMR:
        // A countdown in progress keeps its deadline; the new length counts from the next reload.
        tr->tco.tmr = (uint16_t)val;
        break;
    case SW_IRQ_GEN:
        tr->sw_irq_gen = (uint8_t)val;
        break;
    }
}

static uint64_t tco_io_readw(void *opaque, hwaddr addr, unsigned)
{
    TcoRegs *tr = (TcoRegs *)opaque;
    uint32_t val = tco_ioport_readw(tr, (uint32_t)addr);
    yavo_log_mask(LOG_TRACE, "tco_io_read addr=0x%llx val=0x%x\n", (unsigned long long)addr, val);
    return val;
}

static void tco_io_writew(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    TcoRegs *tr = (TcoRegs *)opaque;
    yavo_log_mask(LOG_TRACE, "tco_io_write addr=0x%llx val=0x%x\n", (unsigned long long)addr, (unsigned)val);
    tco_ioport_writew(tr, (uint32_t)addr, (uint32_t)val);
}

// Guests may access one to four bytes while the handlers take at most two, so a four-byte access
// reaches them in parts.
static const MemoryRegionAccessOps tco_io_ops = {
    .read = tco_io_readw,
    .write = tco_io_writew,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 2, false},
};

// The smi_en pointer is kept and read at each expiry, so what it points to must outlive the timer.
// The timer is set up here but not armed, which is why expire_time starts at -1.
void acpi_pm_tco_init(TcoRegs *tr, Ich9Lpc *lpc, uint32_t *smi_en, MemoryRegion *parent)
{
    tr->lpc = lpc;
    tr->smi_en = smi_en;
    tr->tco.rld = TCO_RLD_DEFAULT;
    tr->tco.din = TCO_DAT_IN_DEFAULT;
    tr->tco.dout = TCO_DAT_OUT_DEFAULT;
    tr->tco.sts1 = TCO1_STS_DEFAULT;
    tr->tco.sts2 = TCO2_STS_DEFAULT;
    tr->tco.cnt1 = TCO1_CNT_DEFAULT;
    tr->tco.cnt2 = TCO2_CNT_DEFAULT;
    tr->tco.msg1 = TCO_MESSAGE1_DEFAULT;
    tr->tco.msg2 = TCO_MESSAGE2_DEFAULT;
    tr->tco.wdcnt = TCO_WDCNT_DEFAULT;
    tr->tco.tmr = TCO_TMR_DEFAULT;
    tr->sw_irq_gen = SW_IRQ_GEN_DEFAULT;
    tr->expire_time = -1;
    tr->timeouts_no = 0;
    timer_init_ns(&tr->tco_timer, YAVO_CLOCK_VIRTUAL, tco_timer_expired, tr);
    memory_region_init_io(&tr->io, memory_region_owner(parent), &tco_io_ops, tr, "sm-tco", ICH9_TCO_LEN);
    memory_region_add_subregion(parent, ICH9_PMIO_TCO_OFFSET, &tr->io);
}

// The timer and expire_time must travel together, since one fires the expiry and the other answers
// reads. Saving timeouts_no keeps a second expiry the second after loading.
static const SavedStateField vmstate_tco_io_sts_fields[] = {
    vmstate_field("tco.rld", offsetof(TcoRegs, tco.rld), 2, &vmstate_info_uint16),
    vmstate_field("tco.din", offsetof(TcoRegs, tco.din), 1, &vmstate_info_uint8),
    vmstate_field("tco.dout", offsetof(TcoRegs, tco.dout), 1, &vmstate_info_uint8),
    vmstate_field("tco.sts1", offsetof(TcoRegs, tco.sts1), 2, &vmstate_info_uint16),
    vmstate_field("tco.sts2", offsetof(TcoRegs, tco.sts2), 2, &vmstate_info_uint16),
    vmstate_field("tco.cnt1", offsetof(TcoRegs, tco.cnt1), 2, &vmstate_info_uint16),
    vmstate_field("tco.cnt2", offsetof(TcoRegs, tco.cnt2), 2, &vmstate_info_uint16),
    vmstate_field("tco.msg1", offsetof(TcoRegs, tco.msg1), 1, &vmstate_info_uint8),
    vmstate_field("tco.msg2", offsetof(TcoRegs, tco.msg2), 1, &vmstate_info_uint8),
    vmstate_field("tco.wdcnt", offsetof(TcoRegs, tco.wdcnt), 1, &vmstate_info_uint8),
    vmstate_field("tco.tmr", offsetof(TcoRegs, tco.tmr), 2, &vmstate_info_uint16),
    vmstate_field("sw_irq_gen", offsetof(TcoRegs, sw_irq_gen), 1, &vmstate_info_uint8),
    vmstate_field("tco_timer", offsetof(TcoRegs, tco_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("expire_time", offsetof(TcoRegs, expire_time), 8, &vmstate_info_int64),
    vmstate_field("timeouts_no", offsetof(TcoRegs, timeouts_no), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_tco_io_sts = {
    .name = "tco io device status",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_tco_io_sts_fields,
};
