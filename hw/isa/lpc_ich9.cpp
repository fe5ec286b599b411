// The ICH9 LPC bridge.
#include "hw/isa/lpc_ich9.h"

#include <assert.h>
#include <inttypes.h>
#include <stddef.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/dma/i8257.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "target/i386/x86-cpu.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/range.h"
#include "yapi/visitor.h"

// Turns guest writes to PCI config space, the chipset configuration block, the reset port and the
// APM command register into interrupt routing, memory mappings, resets and SMIs. An INTx pin maps
// to a PIRQ through intx_to_pirq; the PIRQ drives its own GSI and, while its route is on, an i8259
// IRQ as well. Small update functions rederive the working state from the registers, and guest
// writes, reset and state loading share them. Power management is reached through this table of
// hooks: vmsd and class_init have to be filled before class initialisation, and init before
// realize.
Ich9PmHooks ich9_pm_hooks;

TRACE_EVENT_DECLARE(ich9_cc_read)
TRACE_EVENT_DECLARE(ich9_cc_write)
TRACE_EVENT_DEFINE(ich9_cc_read, true)
TRACE_EVENT_DEFINE(ich9_cc_write, true)

static void trace_ich9_cc_read(uint64_t addr, uint64_t val, unsigned len)
{
    TRACE_EMIT(ich9_cc_read, "ich9_cc_read addr=0x%" PRIx64 " val=0x%" PRIx64 " len=%u", addr,
               val, len);
}

static void trace_ich9_cc_write(uint64_t addr, uint64_t val, unsigned len)
{
    TRACE_EMIT(ich9_cc_write, "ich9_cc_write addr=0x%" PRIx64 " val=0x%" PRIx64 " len=%u", addr,
               val, len);
}

// ---------------------------------------------------------------------------
// Chipset configuration registers and the routing table

static void ich9_cc_update_ir(uint8_t irr[4], uint16_t ir)
{
    // Each pin has a 4-bit field whose low three bits name the PIRQ, so 0x3210 sends pins A to D
    // to PIRQs 0 to 3. The mask keeps the result in 0..7 whatever the guest wrote.
    for (int intx = 0; intx < 4; intx++) {
        irr[intx] = (ir >> (intx * 4)) & 7;
    }
}

// Has to run after any change to chip_config, since interrupt mapping reads only the decoded
// table. Slots not listed here keep the rows that ich9_cc_init gave them.
static void ich9_cc_update(Ich9Lpc *lpc)
{
    static const struct {
        int slot;
        uint32_t reg;
    } dirs[] = {
        {25, ICH9_CC_D25IR}, {26, ICH9_CC_D26IR}, {27, ICH9_CC_D27IR},
        {28, ICH9_CC_D28IR}, {29, ICH9_CC_D29IR}, {31, ICH9_CC_D31IR},
    };
    for (const auto &d : dirs) {
        ich9_cc_update_ir(lpc->intx_to_pirq[d.slot], pci_get_word(lpc->chip_config + d.reg));
    }
    // The DMI-to-PCI bridge at device 30 has a fixed route: PIRQE..PIRQH.
    for (int intx = 0; intx < 4; intx++) {
        lpc->intx_to_pirq[30][intx] = 4 + intx;
    }
}

// Fills the whole table first and then lets ich9_cc_update overwrite the rows that have a
// register; the reverse order would lose the register routes.
static void ich9_cc_init(Ich9Lpc *lpc)
{
    // Devices without a DxxIR register rotate over PIRQE..PIRQH by slot.
    for (int slot = 0; slot < PCI_SLOT_MAX; slot++) {
        for (int intx = 0; intx < 4; intx++) {
            // Slot 2, pin B gives 4 + (2 + 1) % 4 = 7, PIRQH; slot 3, pin B wraps to 4, PIRQE.
            lpc->intx_to_pirq[slot][intx] = 4 + (slot + intx) % 4;
        }
    }
    ich9_cc_update(lpc);
}

// The clear comes first because the defaults are written into the zeroed block, and the closing
// update brings intx_to_pirq in line with them.
static void ich9_cc_reset(Ich9Lpc *lpc)
{
    uint8_t *c = lpc->chip_config;
    memset(c, 0, sizeof(lpc->chip_config));
    pci_set_word(c + ICH9_CC_D31IR, ICH9_CC_DIR_DEFAULT);
    // Kept only as a register the guest can read; the route of slot 30 does not depend on it.
    pci_set_word(c + ICH9_CC_D30IR, 0);
    pci_set_word(c + ICH9_CC_D29IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D28IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D27IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D26IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D25IR, ICH9_CC_DIR_DEFAULT);
    // The noreboot property reaches the guest as this bit. It is set again at each reset because
    // the clear above wipes it.
    pci_set_long(c + ICH9_CC_GCS, lpc->noreboot ? ICH9_CC_GCS_NO_REBOOT : 0);
    ich9_cc_update(lpc);
}

// Wraps the address into the block and shortens the length so that the byte loops stay inside
// chip_config.
static void ich9_cc_addr_len(uint64_t *addr, unsigned *len)
{
    *addr &= ICH9_CC_SIZE - 1;
    // An access of 4 bytes at 0x3FFE is cut to 2. One that ends exactly at the block's end also
    // enters here and keeps its length.
    if (*addr + *len >= ICH9_CC_SIZE) {
        *len = (unsigned)(ICH9_CC_SIZE - *addr);
    }
}

static void ich9_cc_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    // Traced before clipping, so the log shows the address and length as they arrived; the read
    // side traces the clipped values.
    trace_ich9_cc_write(addr, val, len);
    ich9_cc_addr_len(&addr, &len);
    for (unsigned i = 0; i < len; i++) {
        // Stores the lowest byte at the lowest address, which gives the guest little-endian
        // registers on a host of either byte order.
        lpc->chip_config[addr + i] = (uint8_t)(val >> (8 * i));
    }
    pci_bus_fire_intx_routing_notifier(pci_get_bus(&lpc->d));
    ich9_cc_update(lpc);
}

static uint64_t ich9_cc_read(void *opaque, hwaddr addr, unsigned len)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    uint64_t val = 0;
    ich9_cc_addr_len(&addr, &len);
    for (unsigned i = 0; i < len; i++) {
        // The cast is needed because a uint8_t promotes to int, and shifting an int by 32 or more
        // for an 8-byte read would be undefined.
        val |= (uint64_t)lpc->chip_config[addr + i] << (8 * i);
    }
    trace_ich9_cc_read(addr, val, len);
    return val;
}

static const MemoryRegionAccessOps rcrb_mmio_ops = {
    .read = ich9_cc_read,
    .write = ich9_cc_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---------------------------------------------------------------------------
// PIRQ routing

int ich9_lpc_map_irq(PCIDevice *pci_dev, int intx)
{
    // Relies on realize having passed the bridge to pci_bus_irqs as the bus's opaque pointer, so
    // it holds only for devices on that bus.
    Ich9Lpc *lpc = (Ich9Lpc *)pci_get_bus(pci_dev)->irq_opaque;
    return lpc->intx_to_pirq[PCI_SLOT(pci_dev->devfn)][intx & 3];
}

// Fetches the route byte of one PIRQ. The registers lie in two groups of four with a gap between
// them, so PIRQ 3 is at 0x63 and PIRQ 5 at 0x68 + 5 - 4 = 0x69.
static uint8_t ich9_lpc_pirq_rout(Ich9Lpc *lpc, int pirq)
{
    assert(pirq >= 0 && pirq < ICH9_LPC_NB_PIRQS);
    return lpc->d.config[pirq < 4 ? ICH9_LPC_PIRQA_ROUT + pirq : ICH9_LPC_PIRQE_ROUT + pirq - 4];
}

// The i8259 IRQ that a PIRQ reaches, or -1 when its route is off.
static int ich9_lpc_pirq_to_pic(Ich9Lpc *lpc, int pirq)
{
    uint8_t rout = ich9_lpc_pirq_rout(lpc, pirq);
    // The bit works in reverse: set means not routed to the i8259. A route of 0x0B gives IRQ 11,
    // while 0x8B and the reset value 0x80 give -1.
    if (rout & ICH9_LPC_PIRQ_ROUT_IRQEN) {
        return -1;
    }
    return rout & ICH9_LPC_PIRQ_ROUT_MASK;
}

// The PIRQs follow the 16 i8259 pins, so GSI 16 is PIRQ 0 and GSI 20 is PIRQ 4.
static int ich9_gsi_to_pirq(int gsi)
{
    return gsi - ICH9_LPC_PIC_NUM_PINS;
}

// Computes the level of one i8259 line from all its sources, because several PIRQs and the SCI can
// share it. Following a single source would drop the line while another still holds it up.
static void ich9_lpc_update_pic(Ich9Lpc *lpc, int pic_irq)
{
    int level = 0;
    assert(pic_irq < ICH9_LPC_PIC_NUM_PINS);
    for (int pirq = 0; pirq < ICH9_LPC_NB_PIRQS; pirq++) {
        if (ich9_lpc_pirq_to_pic(lpc, pirq) == pic_irq) {
            level |= pci_bus_get_irq_level(pci_get_bus(&lpc->d), pirq);
        }
    }
    if (pic_irq == lpc->sci_gsi) {
        level |= lpc->sci_level;
    }
    yavo_set_irq(lpc->gsi[pic_irq], level);
}

// GSIs 16 and up belong to one PIRQ each, so no loop is needed; only the SCI can join in, on GSI
// 20 or 21.
static void ich9_lpc_update_apic(Ich9Lpc *lpc, int gsi)
{
    assert(gsi >= ICH9_LPC_PIC_NUM_PINS);
    int level = pci_bus_get_irq_level(pci_get_bus(&lpc->d), ich9_gsi_to_pirq(gsi));
    if (gsi == lpc->sci_gsi) {
        level |= lpc->sci_level;
    }
    yavo_set_irq(lpc->gsi[gsi], level);
}

static void ich9_lpc_set_irq(void *opaque, int pirq, int level)
{
    // The level argument is not used: both update functions ask the bus for the current level,
    // which also covers other PIRQs on the same i8259 line.
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    assert(pirq >= 0 && pirq < ICH9_LPC_NB_PIRQS);
    ich9_lpc_update_apic(lpc, ICH9_LPC_PIC_NUM_PINS + pirq);
    // Recomputed even when the PIRQ's own route is off, so that a PIRQ
    // routed away never holds its old i8259 line.
    uint8_t rout = ich9_lpc_pirq_rout(lpc, pirq);
    ich9_lpc_update_pic(lpc, rout & ICH9_LPC_PIRQ_ROUT_MASK);
}

// Reports the one interrupt to use for a PIRQ: the i8259 IRQ while the route is on, otherwise the
// PIRQ's own GSI. PIRQ 2 with route 0x0A gives 10, and with 0x80 gives 16 + 2 = 18.
static PCIINTxRoute ich9_route_intx_pin_to_irq(void *opaque, int pirq)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    PCIINTxRoute route;
    route.mode = PCI_INTX_ENABLED;
    int irq = ich9_lpc_pirq_to_pic(lpc, pirq);
    route.irq = irq >= 0 ? irq : ICH9_LPC_PIC_NUM_PINS + pirq;
    return route;
}

// ---------------------------------------------------------------------------
// SCI, PM base, RCBA, GEN_PMCON_1

static void ich9_set_sci(void *opaque, int irq_num, int level)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    assert(irq_num == 0);
    // Reduced to 0 or 1 so that the comparison with sci_level and the OR in the update functions
    // work on plain levels.
    level = !!level;
    if ((uint32_t)level == lpc->sci_level) {
        return;
    }
    // Stored before the line is recomputed, because the update functions read sci_level rather
    // than take it as an argument.
    lpc->sci_level = level;
    if (lpc->sci_gsi < ICH9_LPC_PIC_NUM_PINS) {
        ich9_lpc_update_pic(lpc, lpc->sci_gsi);
    } else {
        ich9_lpc_update_apic(lpc, lpc->sci_gsi);
    }
}

// Derives the PM I/O base and the SCI's GSI from PMBASE and ACPI_CTRL. Config writes, reset and
// state loading all come through here, so it must cope with being run when nothing changed.
static void ich9_lpc_pmbase_sci_update(Ich9Lpc *lpc)
{
    uint32_t pm_io_base = pci_get_long(lpc->d.config + ICH9_LPC_PMBASE);
    pm_io_base &= ICH9_LPC_PMBASE_BASE_ADDRESS_MASK;
    uint8_t acpi_cntl = lpc->d.config[ICH9_LPC_ACPI_CTRL];
    if (!(acpi_cntl & ICH9_LPC_ACPI_CTRL_ACPI_EN)) {
        // With ACPI_EN clear the hook gets base 0, whatever PMBASE holds.
        pm_io_base = 0;
    }
    if (ich9_pm_hooks.iospace_update) {
        ich9_pm_hooks.iospace_update(lpc, pm_io_base);
    }

    unsigned sel = acpi_cntl & ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK;
    // Selector 0 gives GSI 9 and selector 4 gives GSI 20, which the SCI then shares with PIRQE.
    // Entries of -1 are reserved.
    static const int8_t sci_gsi_by_sel[8] = {9, 10, 11, -1, 20, 21, -1, -1};
    int new_gsi = sci_gsi_by_sel[sel];
    if (new_gsi < 0) {
        yavo_log_mask(LOG_GUEST_ERROR, "ICH9 LPC: SCI IRQ SEL #%u is reserved\n", sel);
        // A reserved selector leaves the SCI on its former GSI; the PM base above has already been
        // applied.
        return;
    }
    // An asserted SCI is moved in three steps. Lowering it while sci_gsi is still the old one
    // makes ich9_set_sci recompute the old line without the SCI; raising it afterwards drives the
    // new line. Changing sci_gsi first would leave the old line high.
    if (lpc->sci_level && lpc->sci_gsi != new_gsi) {
        yavo_set_irq(lpc->sci_irq, 0);
        lpc->sci_gsi = (uint8_t)new_gsi;
        yavo_set_irq(lpc->sci_irq, 1);
    }
    // Covers the case of an inactive SCI, where no line needs to change.
    lpc->sci_gsi = (uint8_t)new_gsi;
}

// The block is unmapped by what is mapped, not by the register's old value:
// a state loaded over a running machine can disagree with the map.
static void ich9_lpc_rcba_update(Ich9Lpc *lpc)
{
    uint32_t rcba = pci_get_long(lpc->d.config + ICH9_LPC_RCBA);
    if (memory_region_is_mapped(&lpc->rcrb_mem)) {
        // The region can sit at one place only, so it is taken out before it is added at a
        // possibly different base.
        memory_region_del_subregion(get_system_memory(), &lpc->rcrb_mem);
    }
    if (rcba & ICH9_LPC_RCBA_EN) {
        // The mask drops the enable bit and aligns the base to 16 KiB, the size of the block:
        // 0xFED1C001 maps it at 0xFED1C000.
        memory_region_add_subregion_overlap(get_system_memory(),
                                            rcba & (uint32_t)ICH9_LPC_RCBA_BA_MASK,
                                            &lpc->rcrb_mem, 1);
    }
}

static void ich9_lpc_pmcon_update(Ich9Lpc *lpc)
{
    uint16_t gen_pmcon_1 = pci_get_word(lpc->d.config + ICH9_LPC_GEN_PMCON_1);
    bool smi_lock = gen_pmcon_1 & ICH9_LPC_GEN_PMCON_1_SMI_LOCK;
    if (smi_lock) {
        uint16_t wmask = pci_get_word(lpc->d.wmask + ICH9_LPC_GEN_PMCON_1);
        // Makes the lock one-way: once the bit is out of wmask, later guest config writes cannot
        // clear it. Running this again for a locked register changes nothing.
        pci_set_word(lpc->d.wmask + ICH9_LPC_GEN_PMCON_1,
                     wmask & ~ICH9_LPC_GEN_PMCON_1_SMI_LOCK);
    }
    if (ich9_pm_hooks.pmcon_update) {
        // Called whether or not the lock is set, so the hook also learns of changes to the
        // register's other bits.
        ich9_pm_hooks.pmcon_update(lpc, smi_lock);
    }
}

static bool touches(uint32_t addr, int len, uint32_t start, uint32_t size)
{
    // Compares ranges, not start addresses, because a write can begin inside a register or cover
    // several: one byte at 0x41 still touches PMBASE.
    return ranges_overlap(addr, (uint64_t)len, start, size);
}

static void ich9_lpc_config_write(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(d);

    // Goes first because the update functions read the registers back from config space. They thus
    // see the value after wmask was applied, not the raw val.
    pci_default_write_config(d, addr, val, len);
    if (touches(addr, len, ICH9_LPC_PMBASE, 4) || touches(addr, len, ICH9_LPC_ACPI_CTRL, 1)) {
        ich9_lpc_pmbase_sci_update(lpc);
    }
    if (touches(addr, len, ICH9_LPC_RCBA, 4)) {
        ich9_lpc_rcba_update(lpc);
    }
    if (touches(addr, len, ICH9_LPC_PIRQA_ROUT, 4)) {
        pci_bus_fire_intx_routing_notifier(pci_get_bus(d));
    }
    if (touches(addr, len, ICH9_LPC_PIRQE_ROUT, 4)) {
        pci_bus_fire_intx_routing_notifier(pci_get_bus(d));
    }
    if (touches(addr, len, ICH9_LPC_GEN_PMCON_1, 8)) {
        ich9_lpc_pmcon_update(lpc);
    }
}

// ---------------------------------------------------------------------------
// Reset control register, SMI

static void ich9_rst_cnt_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    // The reset request wins over the other bits, and nothing is stored, so this bit does not read
    // back as set.
    if (val & ICH9_RST_CNT_RST_CPU) {
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return;
    }
    // These two bits are only remembered for reading back; setting them alone resets nothing.
    lpc->rst_cnt = val & (ICH9_RST_CNT_SYS_RST | ICH9_RST_CNT_FULL_RST);
}

static uint64_t ich9_rst_cnt_read(void *opaque, hwaddr addr, unsigned len)
{
    return ((Ich9Lpc *)opaque)->rst_cnt;
}

static const MemoryRegionAccessOps ich9_rst_cnt_ops = {
    .read = ich9_rst_cnt_read,
    .write = ich9_rst_cnt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void ich9_generate_smi(void)
{
    if (first_cpu) {
        cpu_interrupt(first_cpu, CPU_INTERRUPT_SMI);
    }
}

static void ich9_apm_ctrl_changed(uint32_t val, void *arg)
{
    Ich9Lpc *lpc = (Ich9Lpc *)arg;

    // Told of every command, with both flags false for anything but 2 and 3.
    if (ich9_pm_hooks.pm1_cnt_update) {
        ich9_pm_hooks.pm1_cnt_update(lpc, val == ICH9_APM_ACPI_ENABLE,
                                     val == ICH9_APM_ACPI_DISABLE);
    }
    // The two ACPI mode switches end at the hook above and raise no SMI.
    if (val == ICH9_APM_ACPI_ENABLE || val == ICH9_APM_ACPI_DISABLE) {
        return;
    }
    // Without the hook the register counts as 0, so APMC_EN is clear and the command raises no
    // SMI.
    uint32_t smi_en = ich9_pm_hooks.smi_en ? ich9_pm_hooks.smi_en(lpc) : 0;
    if (!(smi_en & ICH9_PMIO_SMI_EN_APMC_EN)) {
        return;
    }
    // Only a negotiated broadcast feature sends the SMI to all CPUs; otherwise it goes just to the
    // CPU now executing, if there is one.
    if (lpc->smi_negotiated_features & (1ULL << ICH9_LPC_SMI_F_BROADCAST_BIT)) {
        CPUState *cs;
        CPU_FOREACH(cs) {
            cpu_interrupt(cs, CPU_INTERRUPT_SMI);
        }
    } else if (current_cpu) {
        cpu_interrupt(current_cpu, CPU_INTERRUPT_SMI);
    }
}

static uint64_t le64_bytes_get(const uint8_t b[8])
{
    uint64_t v = 0;
    // Works from the last byte down so that b[0] ends up lowest: bytes 3, 0, 0, 0, 0, 0, 0, 0 give
    // 3.
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | b[i];
    }
    return v;
}

// Checks the features the guest asked for. A refused request leaves smi_features_ok at 0 and the
// negotiated set untouched, so the guest can write another set and try again.
static void smi_features_ok_callback(void *opaque)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    if (lpc->smi_features_ok) {
        // Negotiated once; stays until reset.
        return;
    }
    uint64_t guest = le64_bytes_get(lpc->smi_guest_features_le);
    const uint64_t broadcast = 1ULL << ICH9_LPC_SMI_F_BROADCAST_BIT;
    const uint64_t hotplug = 1ULL << ICH9_LPC_SMI_F_CPU_HOTPLUG_BIT;
    const uint64_t unplug = 1ULL << ICH9_LPC_SMI_F_CPU_HOT_UNPLUG_BIT;
    // The guest may take a subset of the offered bits, down to none, but no bit beyond them.
    if (guest & ~lpc->smi_host_features) {
        return;
    }
    // Both CPU hotplug features depend on broadcast: a request of 2 is refused here, while 3
    // passes.
    if ((guest & (hotplug | unplug)) && !(guest & broadcast)) {
        return;
    }
    // Unplug also needs hotplug: 5 gets past the broadcast check but is refused here, while 7 is
    // accepted.
    if ((guest & unplug) && !(guest & hotplug)) {
        return;
    }
    lpc->smi_negotiated_features = guest;
    lpc->smi_features_ok = 1;
}

// ---------------------------------------------------------------------------
// Life cycle

static void ich9_lpc_machine_ready(Notifier *n, void *opaque)
{
    // The notifier is embedded in the bridge, so subtracting its offset recovers the bridge.
    // Moving it behind a pointer would break this.
    Ich9Lpc *lpc = (Ich9Lpc *)((char *)n - offsetof(Ich9Lpc, machine_ready));
    MemoryRegion *io = pci_address_space_io(&lpc->d);
    static const struct {
        uint16_t port;
        uint8_t bit;
    } decodes[] = {{0x3F8, 1 << 0}, {0x2F8, 1 << 1}, {0x378, 1 << 2}, {0x3F2, 1 << 3}};
    // Waits until machine setup is done because the serial, parallel and floppy devices at these
    // ports may be created after the bridge. With only 0x3F8 and 0x378 present, bits 0 and 2 are
    // set, giving 5.
    for (const auto &dec : decodes) {
        if (memory_region_present(io, dec.port)) {
            lpc->d.config[ICH9_LPC_IO_DEC] |= dec.bit;
        }
    }
}

// Writes the register defaults first and then runs the update functions, which read them; this
// turns the PM base off, selects GSI 9 for the SCI and unmaps the configuration block.
static void ich9_lpc_reset(DeviceState *dev)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(dev);
    PCIDevice *d = &lpc->d;

    for (int i = 0; i < 4; i++) {
        d->config[ICH9_LPC_PIRQA_ROUT + i] = ICH9_LPC_PIRQ_ROUT_DEFAULT;
        d->config[ICH9_LPC_PIRQE_ROUT + i] = ICH9_LPC_PIRQ_ROUT_DEFAULT;
    }
    d->config[ICH9_LPC_ACPI_CTRL] = ICH9_LPC_ACPI_CTRL_DEFAULT;
    pci_set_long(d->config + ICH9_LPC_PMBASE, ICH9_LPC_PMBASE_DEFAULT);
    pci_set_long(d->config + ICH9_LPC_RCBA, ICH9_LPC_RCBA_DEFAULT);

    ich9_cc_reset(lpc);
    ich9_lpc_pmbase_sci_update(lpc);
    ich9_lpc_rcba_update(lpc);

    lpc->rst_cnt = 0;
    lpc->sci_level = 0;
    memset(lpc->smi_guest_features_le, 0, sizeof(lpc->smi_guest_features_le));
    // Clearing the flag reopens the negotiation, so firmware can choose again after each reset.
    lpc->smi_features_ok = 0;
    lpc->smi_negotiated_features = 0;
}

static void ich9_lpc_realize(PCIDevice *d, Error **errp)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(d);
    const uint64_t hotplug = 1ULL << ICH9_LPC_SMI_F_CPU_HOTPLUG_BIT;
    const uint64_t unplug = 1ULL << ICH9_LPC_SMI_F_CPU_HOT_UNPLUG_BIT;

    // Refused up front because smi_features_ok_callback would never accept unplug without hotplug.
    if ((lpc->smi_host_features & unplug) && !(lpc->smi_host_features & hotplug)) {
        error_setg(errp, "cpu hot-unplug requires cpu hot-plug");
        return;
    }

    IsaBus *isa_bus = isa_bus_new(DEVICE(d), get_system_memory(), get_system_io(), errp);
    if (!isa_bus) {
        return;
    }

    // Limits what the guest can change to the base bits, so the low bit set by the reset default
    // stays readable as 1.
    pci_set_long(d->wmask + ICH9_LPC_PMBASE, ICH9_LPC_PMBASE_BASE_ADDRESS_MASK);
    pci_set_byte(d->wmask + ICH9_LPC_ACPI_CTRL,
                 ICH9_LPC_ACPI_CTRL_ACPI_EN | ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK);

    // Only creates the region; ich9_lpc_rcba_update maps it once the guest sets RCBA_EN.
    memory_region_init_io(&lpc->rcrb_mem, OBJECT(d), &rcrb_mmio_ops, lpc, "lpc-rcrb-mmio",
                          ICH9_CC_SIZE);

    ich9_cc_init(lpc);
    apm_init(d, &lpc->apm, ich9_apm_ctrl_changed, lpc);

    lpc->machine_ready.notify = ich9_lpc_machine_ready;
    yavo_add_machine_init_done_notifier(&lpc->machine_ready);

    memory_region_init_io(&lpc->rst_cnt_mem, OBJECT(d), &ich9_rst_cnt_ops, lpc,
                          "lpc-reset-control", 1);
    // Added as an overlap with priority 1 because port 0xCF9 lies within the four-byte PCI config
    // address port at 0xCF8; the one-byte register has to win there.
    memory_region_add_subregion_overlap(pci_address_space_io(d), ICH9_RST_CNT_IOPORT,
                                        &lpc->rst_cnt_mem, 1);

    // ISA IRQ n drives GSI n.
    isa_bus_register_input_irqs(isa_bus, lpc->gsi);

    i8257_dma_init(OBJECT(d), isa_bus, false);

    object_property_set_int(OBJECT(&lpc->rtc), "base_year", 2000, &error_abort);
    if (!ydev_realize(DEVICE(&lpc->rtc), BUS(isa_bus), errp)) {
        return;
    }
    isa_connect_gpio_out(ISA_DEVICE(&lpc->rtc), 0, lpc->rtc.irq);

    PCIBus *bus = pci_get_bus(d);
    // The lpc pointer given here is what ich9_lpc_map_irq later takes from the bus, so this call
    // must precede any mapping.
    pci_bus_irqs(bus, ich9_lpc_set_irq, lpc, ICH9_LPC_NB_PIRQS);
    pci_bus_map_irqs(bus, ich9_lpc_map_irq);
    pci_bus_set_route_irq_fn(bus, ich9_route_intx_pin_to_irq);

    // Made before the init hook, which receives it. Raising or lowering this line ends in
    // ich9_set_sci.
    lpc->sci_irq = yavo_allocate_irq(ich9_set_sci, lpc, 0);
    if (ich9_pm_hooks.init) {
        ich9_pm_hooks.init(lpc, lpc->sci_irq);
    }

    FWCfgDevice *fw_cfg = fw_cfg_find();
    // With no features offered or no fw_cfg device the files are not created, the negotiated set
    // stays 0, and APM SMIs go to the current CPU alone.
    if (lpc->smi_host_features && fw_cfg) {
        for (int i = 0; i < 8; i++) {
            // Laid out byte by byte so that the guest sees little-endian data regardless of the
            // host.
            lpc->smi_host_features_le[i] = (uint8_t)(lpc->smi_host_features >> (8 * i));
        }
        fw_cfg_add_file(fw_cfg, "etc/smi/supported-features", lpc->smi_host_features_le,
                        sizeof(lpc->smi_host_features_le));
        // The guest writes its choice into this file. The callback on the features-ok file then
        // checks it and leaves the verdict in the byte which that file exposes.
        fw_cfg_add_file_callback(fw_cfg, "etc/smi/requested-features", nullptr, nullptr,
                                 nullptr, lpc->smi_guest_features_le,
                                 sizeof(lpc->smi_guest_features_le), false);
        fw_cfg_add_file_callback(fw_cfg, "etc/smi/features-ok", smi_features_ok_callback,
                                 nullptr, lpc, &lpc->smi_features_ok,
                                 sizeof(lpc->smi_features_ok), true);
    }
}

// Rebuilds what the saved state does not carry: the SCI's GSI, the mapping of the configuration
// block, the SMI lock's write mask and the PIRQ table. A new field derived from registers needs
// its update here too.
static int ich9_lpc_post_load(void *opaque, int)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    ich9_lpc_pmbase_sci_update(lpc);
    ich9_lpc_rcba_update(lpc);
    ich9_lpc_pmcon_update(lpc);
    ich9_cc_update(lpc);
    return 0;
}

// The subsection is left out while the register holds its reset value of 0.
static bool ich9_rst_cnt_needed(void *opaque)
{
    return ((Ich9Lpc *)opaque)->rst_cnt != 0;
}

static bool ich9_smi_feat_needed(void *opaque)
{
    Ich9Lpc *lpc = (Ich9Lpc *)opaque;
    static const uint8_t zero[8] = {0};
    // Zero request bytes and a clear flag are the state after reset, so there is nothing to save.
    // A request written but not yet accepted is saved too.
    return memcmp(lpc->smi_guest_features_le, zero, sizeof(zero)) || lpc->smi_features_ok;
}

static const SavedStateField vmstate_ich9_rst_cnt_fields[] = {
    {"rst_cnt", offsetof(Ich9Lpc, rst_cnt), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_ich9_rst_cnt = {
    .name = "ICH9LPC/rst_cnt",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_rst_cnt_needed,
    .fields = vmstate_ich9_rst_cnt_fields,
};

static const SavedStateField vmstate_ich9_smi_feat_fields[] = {
    {"smi_guest_features_le", offsetof(Ich9Lpc, smi_guest_features_le), 1, 0, 0, 8, 0,
     &vmstate_info_uint8, VMS_ARRAY, nullptr, 0, 0, nullptr},
    {"smi_features_ok", offsetof(Ich9Lpc, smi_features_ok), 1, 0, 0, 0, 0, &vmstate_info_uint8,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"smi_negotiated_features", offsetof(Ich9Lpc, smi_negotiated_features), 8, 0, 0, 0, 0,
     &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_ich9_smi_feat = {
    .name = "ICH9LPC/smi_feat",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_smi_feat_needed,
    .fields = vmstate_ich9_smi_feat_fields,
};

static const SavedStateDescription *const ich9_lpc_subsections[] = {
    &vmstate_ich9_rst_cnt, &vmstate_ich9_smi_feat, nullptr};

// Leaves the field out when there is no PM block or no description of it, in which case its nested
// pointer is still null.
static bool ich9_lpc_has_pm(void *opaque, int)
{
    return ((Ich9Lpc *)opaque)->pm != nullptr && ich9_pm_hooks.vmsd;
}

// Position of "pm" in the table below, which ich9_lpc_class_init uses to patch the entry. Adding a
// field ahead of "pm" means changing this number as well.
enum { ICH9_LPC_PM_FIELD = 2 };

// The PM block's record comes with the block (ich9_pm_hooks.vmsd).
static SavedStateField vmstate_ich9_lpc_fields[] = {
    {"d", offsetof(Ich9Lpc, d), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"apm", offsetof(Ich9Lpc, apm), sizeof(ApmState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_apm, 0, 0, nullptr},
    {"pm", offsetof(Ich9Lpc, pm), 0, 0, 0, 0, 0, nullptr, VMS_NESTED | VMS_DEREF, nullptr, 0, 0,
     ich9_lpc_has_pm},
    {"chip_config", offsetof(Ich9Lpc, chip_config), 1, 0, 0, ICH9_CC_SIZE, 0,
     &vmstate_info_uint8, VMS_ARRAY, nullptr, 0, 0, nullptr},
    {"sci_level", offsetof(Ich9Lpc, sci_level), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_ich9_lpc = {
    .name = "ICH9LPC",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ich9_lpc_post_load,
    .fields = vmstate_ich9_lpc_fields,
    .subsections = ich9_lpc_subsections,
};

static void ich9_lpc_get_sci_int(Object *obj, Visitor *v, const char *name, void *,
                                 Error **errp)
{
    // Reads the live value, so the property follows the guest's selection in ACPI_CTRL.
    uint8_t value = ICH9_LPC_DEVICE(obj)->sci_gsi;
    visit_type_uint8(v, name, &value, errp);
}

static void ich9_lpc_get_const_u8(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    // The opaque pointer is the number itself, not an address, so it must not be dereferenced.
    uint8_t value = (uint8_t)(uintptr_t)opaque;
    visit_type_uint8(v, name, &value, errp);
}

static void ich9_lpc_initfn(Object *obj)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(obj);

    object_initialize_child(obj, "rtc", &lpc->rtc, TYPE_MC146818_RTC);
    ydev_init_gpio_out_named(DEVICE(lpc), lpc->gsi, "gsi", ICH9_LPC_NB_GSI);

    object_property_add(obj, "sci_int", "uint8", ich9_lpc_get_sci_int, nullptr, nullptr,
                        nullptr);
    // The values 2 here and 3 below must match ICH9_APM_ACPI_ENABLE and ICH9_APM_ACPI_DISABLE,
    // which ich9_apm_ctrl_changed compares commands with.
    object_property_add(obj, "acpi_enable_cmd", "uint8", ich9_lpc_get_const_u8, nullptr,
                        nullptr, (void *)(uintptr_t)2);
    object_property_add(obj, "acpi_disable_cmd", "uint8", ich9_lpc_get_const_u8, nullptr,
                        nullptr, (void *)(uintptr_t)3);
    object_property_add_uint64_ptr(obj, "x-smi-negotiated-features",
                                   &lpc->smi_negotiated_features, OBJ_PROP_FLAG_READ);
}

// The three BIT64 entries share smi_host_features and default to on, so the bridge offers bits 0
// to 2, the value 7, unless told otherwise.
static const DeviceProperty ich9_lpc_properties[] = {
    DEFINE_PROP_BOOL("noreboot", Ich9Lpc, noreboot, false),
    DEFINE_PROP_BOOL("smm-compat", Ich9Lpc, smm_compat, false),
    DEFINE_PROP_BOOL("smm-enabled", Ich9Lpc, smm_enabled, false),
    DEFINE_PROP_BIT64("x-smi-broadcast", Ich9Lpc, smi_host_features,
                      ICH9_LPC_SMI_F_BROADCAST_BIT, true),
    DEFINE_PROP_BIT64("x-smi-cpu-hotplug", Ich9Lpc, smi_host_features,
                      ICH9_LPC_SMI_F_CPU_HOTPLUG_BIT, true),
    DEFINE_PROP_BIT64("x-smi-cpu-hotunplug", Ich9Lpc, smi_host_features,
                      ICH9_LPC_SMI_F_CPU_HOT_UNPLUG_BIT, true),
    DEFINE_PROP_BOOL("x-smi-swsmi-timer", Ich9Lpc, swsmi_timer_enabled, true),
    DEFINE_PROP_BOOL("x-smi-periodic-timer", Ich9Lpc, periodic_timer_enabled, true),
    // Properties of the power-management block, kept here until it exists.
    DEFINE_PROP_BOOL("acpi-pci-hotplug-with-bridge-support", Ich9Lpc,
                     acpi_pci_hotplug_with_bridge_support, true),
    DEFINE_PROP_BOOL("x-keep-pci-slot-hpc", Ich9Lpc, keep_pci_slot_hpc, true),
};

static void ich9_lpc_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    device_class_set_legacy_reset(dc, ich9_lpc_reset);
    k->realize = ich9_lpc_realize;
    if (ich9_pm_hooks.vmsd) {
        // Completes the field table in place, which is why that table is not const. The hook's
        // vmsd and pm_size have to be set together, as the size is taken without a check of its
        // own.
        vmstate_ich9_lpc_fields[ICH9_LPC_PM_FIELD].nested = ich9_pm_hooks.vmsd;
        vmstate_ich9_lpc_fields[ICH9_LPC_PM_FIELD].size = ich9_pm_hooks.pm_size;
    }
    dc->vmsd = &vmstate_ich9_lpc;
    device_class_set_props(dc, ich9_lpc_properties);
    k->config_write = ich9_lpc_config_write;
    dc->desc = "ICH9 LPC bridge";
    k->vendor_id = ICH9_LPC_VENDOR_ID;
    k->device_id = ICH9_LPC_DEVICE_ID;
    k->revision = ICH9_LPC_REVISION;
    k->class_id = 0x0601;  // ISA bridge
    // Part of the Q35 board: only the board creates it.
    dc->user_creatable = false;
    // Runs last so that the hook finds the class filled in and can add to or replace what was set
    // above.
    if (ich9_pm_hooks.class_init) {
        ich9_pm_hooks.class_init(klass);
    }
}

static const InterfaceRef ich9_lpc_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER}, {"acpi-device-interface"}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void ich9_lpc_register(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ICH9_LPC_DEVICE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(Ich9Lpc),
        .instance_init = ich9_lpc_initfn,
        .class_init = ich9_lpc_class_init,
        .interfaces = ich9_lpc_interfaces,
    };
    type_register_static(&info);
}

type_init(ich9_lpc_register)
