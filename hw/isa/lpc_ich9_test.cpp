// The ICH9 LPC bridge on a PCI Express root bus: PIRQ routing to the GSI
// lines, the chipset configuration block and its DxxIR routes, the SCI
// selection, the reset control register, SMI_LOCK and the realize refusal.
#include <gtest/gtest.h>

#include "hw/core/test-vclock.h"
#include "hw/isa/isa-test-bus.h"
#include "hw/isa/lpc_ich9.h"
#include "hw/nvram/fw_cfg.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "hw/pci/pci_test_support.h"
#include "system/runstate.h"

namespace {

// Drives one ICH9 bridge through PCI configuration space, guest memory and I/O ports, then checks
// GSI levels, register values and properties. An interrupt runs from a test device's INTA through
// the bridge to gsi_handler, which keeps the last level of each GSI in gsi_level. The tests of a
// process share the bridge that fixture() builds on first use, so each test starts with
// LPC_FIXTURE, which resets the bridge or skips the test. That reset does not reach the PM hook,
// its counters or a pending reset request; the tests that use these manage them themselves.
int gsi_level[ICH9_LPC_NB_GSI];
void gsi_handler(void *, int n, int level) { gsi_level[n] = level; }

struct Fixture {
    pcitest::Env *env;
    FWCfgDevice *fw_cfg;
    Ich9Lpc *lpc;
    PCIDevice *dev[PCI_DEVFN_MAX];

    // Added devices stay on the bus for the rest of the process, so a later test asking for the
    // same slot and function gets the existing device instead of a second one at an occupied
    // devfn.
    PCIDevice *add(int slot, int fn)
    {
        int devfn = PCI_DEVFN(slot, fn);
        if (!dev[devfn]) {
            dev[devfn] = env->add("t-pci-plain", devfn);
        }
        return dev[devfn];
    }
    void reset()
    {
        // The INTA lines are lowered while the routes set by the last test are still in force, so
        // a level it left high falls on the GSI it had reached. Resetting the bridge first would
        // take those routes away.
        for (PCIDevice *d : dev) {
            if (d) {
                pci_set_irq(d, 0);
            }
        }
        device_cold_reset(DEVICE(lpc));
    }
    // The selector of fw_cfg file `name`, 0 when absent.
    uint16_t fw_cfg_key(const char *name)
    {
        // The count and the selectors are kept big-endian in the table, hence the byte swaps. With
        // no table the loop does not run and the result is 0.
        FWCfgFiles *files = fw_cfg->files;
        for (uint32_t i = 0; files && i < __builtin_bswap32(files->count); i++) {
            if (!strcmp(files->f[i].name, name)) {
                return __builtin_bswap16(files->f[i].select);
            }
        }
        return 0;
    }
    // Firmware writes `requested` and selects "etc/smi/features-ok".
    uint8_t negotiate(uint64_t requested)
    {
        // Byte i takes bits 8i to 8i+7, so the request is little-endian whatever the host. All
        // eight bytes must be in place before the select below, because selecting the file is what
        // makes the bridge judge them.
        for (int i = 0; i < 8; i++) {
            lpc->smi_guest_features_le[i] = (uint8_t)(requested >> (8 * i));
        }
        bool ok = false;
        fw_cfg_select(fw_cfg, fw_cfg_key("etc/smi/features-ok"), &ok);
        EXPECT_TRUE(ok);
        return (uint8_t)fw_cfg_data_read(fw_cfg, 1);
    }
    void cfg_write(uint32_t off, uint32_t val, unsigned len)
    {
        env->cfg_write(&lpc->d, off, val, len);
    }
    uint32_t cfg_read(uint32_t off, unsigned len) { return env->cfg_read(&lpc->d, off, len); }
    uint32_t mem_read(uint64_t addr, unsigned len)
    {
        // The zeroed buffer makes a read of 1 or 2 bytes zero-extend; len must not exceed 4.
        uint8_t b[4] = {0, 0, 0, 0};
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
        return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
    }
    void mem_write(uint64_t addr, uint32_t v, unsigned len)
    {
        // The value is laid out lowest byte first and only the first len bytes are sent, so 0x0123
        // with len 2 writes 0x23, then 0x01.
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
    }
    void io_write(uint32_t port, uint8_t v)
    {
        // Ports are reached through the host bridge's own I/O address space, not through
        // address_space_memory.
        address_space_write(&env->host->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, 1);
    }
    uint8_t io_read(uint32_t port)
    {
        uint8_t v = 0;
        address_space_read(&env->host->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, 1);
        return v;
    }
};

// One bridge per process: it owns the process's only ISA bus.
Fixture *fixture()
{
    static Fixture *f;
    // An ISA bus that exists before the first call was made by someone else. It has to be noticed
    // here, since the realize below uses error_abort and would end the process.
    if (!f && test_isa_bus_ptr) {
        return nullptr;
    }
    if (!f) {
        // Pulls the RTC's object file, and with it the type, into the test.
        volatile auto rtc_code = &mc146818rtc_get_cmos_data;
        (void)rtc_code;
        // The RTC and the DMA pair run timers on the main loop.
        test_vclock_start(0);
        // The value-initialization clears dev[], which add() and reset() rely on to tell free
        // slots from used ones.
        f = new Fixture{};
        f->env = new pcitest::Env("t-pcie-host");
        // Firmware's side of the SMI feature negotiation.
        f->fw_cfg = fw_cfg_init_io_dma(FW_CFG_IO_BASE, &address_space_memory);
        PCIDevice *d = pci_new_multifunction(PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC),
                                             TYPE_ICH9_LPC_DEVICE);
        yavo_irq *gsi = yavo_allocate_irqs(gsi_handler, nullptr, ICH9_LPC_NB_GSI);
        // Output i of the bridge ends in gsi_handler with n equal to i, so gsi_level can be
        // indexed by GSI number.
        for (int i = 0; i < ICH9_LPC_NB_GSI; i++) {
            ydev_connect_gpio_out_named(DEVICE(d), "gsi", i, gsi[i]);
        }
        pci_realize_and_unref(d, f->env->bus, &error_abort);
        f->lpc = ICH9_LPC_DEVICE(d);
    }
    // Runs on every call, the first included, so each test meets the bridge in its reset state.
    f->reset();
    return f;
}

// The bus tests of this program made the process's ISA bus already (CTest
// runs each test on its own).
#define LPC_FIXTURE(f)                                                         \
    Fixture *f = fixture();                                                    \
    if (!f) {                                                                  \
        GTEST_SKIP() << "the ISA bus of this process belongs to other tests";  \
    }

TEST(Ich9LpcTest, IdentityAndDefaultRoutes)
{
    LPC_FIXTURE(f);
    EXPECT_EQ(f->cfg_read(0x00, 4), 0x29188086u);
    EXPECT_EQ(f->cfg_read(0x08, 1), 0x02u);
    EXPECT_EQ(f->cfg_read(0x0A, 2), 0x0601u);
    // Each byte is one PIRQ route, A to D at 0x60 and E to H at 0x68. Bit 7 set means not routed
    // to a PIC interrupt.
    EXPECT_EQ(f->cfg_read(0x60, 4), 0x80808080u);
    EXPECT_EQ(f->cfg_read(0x68, 4), 0x80808080u);
    EXPECT_EQ(f->cfg_read(0x40, 4), 0x1u);
    EXPECT_EQ(object_property_get_uint(OBJECT(f->lpc), "sci_int", &error_abort), 9u);

    // PIRQs are numbered 0 for A to 7 for H. The listed slots up to 24 swizzle over E to H as 4 +
    // (slot + pin) % 4, so slot 2 INTA gives 6 and INTC wraps to 4. Devices 25, 29 and 31 map
    // their pins straight to A to D, and device 30 to E to H.
    struct Case {
        int slot, fn;
        int pirq[4];  // INTA..INTD
    } cases[] = {
        {2, 0, {6, 7, 4, 5}},  {3, 0, {7, 4, 5, 6}},  {4, 0, {4, 5, 6, 7}},
        {0, 0, {4, 5, 6, 7}},  {24, 0, {4, 5, 6, 7}}, {25, 0, {0, 1, 2, 3}},
        {29, 0, {0, 1, 2, 3}}, {30, 0, {4, 5, 6, 7}}, {31, 3, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        PCIDevice *d = f->add(c.slot, c.fn);
        ASSERT_TRUE(d) << c.slot;
        for (int pin = 0; pin < 4; pin++) {
            EXPECT_EQ(ich9_lpc_map_irq(d, pin), c.pirq[pin]) << c.slot << "." << c.fn << " "
                                                              << pin;
        }
    }
}

TEST(Ich9LpcTest, PirqLevelsReachApicAndPic)
{
    LPC_FIXTURE(f);
    PCIDevice *slot4 = f->add(4, 0);   // INTA on PIRQE
    PCIDevice *slot2 = f->add(2, 0);   // INTA on PIRQG
    PCIDevice *d31 = f->add(31, 3);    // INTA on PIRQA

    // Unrouted: only the I/O APIC pin 16 + n.
    pci_set_irq(slot2, 1);
    // Slot 2 INTA is PIRQ 6, hence GSI 16 + 6 = 22.
    EXPECT_EQ(gsi_level[22], 1);
    pci_set_irq(slot2, 0);
    EXPECT_EQ(gsi_level[22], 0);

    // PIRQE routed to IRQ 11, PIRQA to IRQ 10 too; then both to IRQ 10.
    f->cfg_write(0x68, 0x0B, 1);
    pci_set_irq(slot4, 1);
    EXPECT_EQ(gsi_level[20], 1);
    EXPECT_EQ(gsi_level[11], 1);
    // Bit 7 switches the route off although the low nibble still says 11. The line is lowered and
    // raised again afterwards, and only GSI 20 follows.
    f->cfg_write(0x68, 0x8B, 1);
    pci_set_irq(slot4, 0);
    pci_set_irq(slot4, 1);
    EXPECT_EQ(gsi_level[20], 1);
    EXPECT_EQ(gsi_level[11], 0);
    pci_set_irq(slot4, 0);

    // PIRQE and PIRQA now share IRQ 10, which is the OR of both: it stays high when slot 4 lets go
    // and falls only with device 31. Their I/O APIC pins, 20 and 16, stay separate.
    f->cfg_write(0x68, 0x0A, 1);
    f->cfg_write(0x60, 0x0A, 1);
    pci_set_irq(slot4, 1);
    pci_set_irq(d31, 1);
    EXPECT_EQ(gsi_level[10], 1);
    pci_set_irq(slot4, 0);
    EXPECT_EQ(gsi_level[10], 1);
    EXPECT_EQ(gsi_level[16], 1);
    pci_set_irq(d31, 0);
    EXPECT_EQ(gsi_level[10], 0);
    EXPECT_EQ(gsi_level[16], 0);

    // The routing query the devices' INTx users see.
    PCIINTxRoute r = pci_device_route_intx_to_irq(d31, 0);
    EXPECT_EQ(r.mode, PCI_INTX_ENABLED);
    EXPECT_EQ(r.irq, 10);
    // Without a PIC route the query answers the I/O APIC pin instead, 16 + 0 for PIRQA.
    f->cfg_write(0x60, 0x80, 1);
    r = pci_device_route_intx_to_irq(d31, 0);
    EXPECT_EQ(r.irq, 16);
}

TEST(Ich9LpcTest, ChipsetConfigurationBlock)
{
    LPC_FIXTURE(f);
    const uint64_t base = 0xFED1C000;
    EXPECT_NE(f->mem_read(base + 0x3144, 2), 0x3210u);  // not mapped yet
    // Bit 0 of the register at 0xF0 enables the mapping; the base address sits in the upper bits
    // of the same dword.
    f->cfg_write(0xF0, base | 1, 4);
    EXPECT_EQ(f->mem_read(base + 0x3140, 2), 0x3210u);
    EXPECT_EQ(f->mem_read(base + 0x3142, 2), 0u);
    EXPECT_EQ(f->mem_read(base + 0x3410, 4), 0u);
    // Nibble n of a route register gives the PIRQ of pin n. In 0x0123 nibble 0 is 3 and nibble 3
    // is 0, so device 29 now has INTA on PIRQD and INTD on PIRQA.
    f->mem_write(base + 0x3144, 0x0123, 2);
    EXPECT_EQ(f->mem_read(base + 0x3144, 2), 0x0123u);
    PCIDevice *d29 = f->add(29, 0);
    EXPECT_EQ(ich9_lpc_map_irq(d29, 0), 3);
    EXPECT_EQ(ich9_lpc_map_irq(d29, 3), 0);
    // Only the low three bits of a nibble count; device 30 stays fixed.
    f->mem_write(base + 0x3142, 0x0000, 2);
    EXPECT_EQ(ich9_lpc_map_irq(f->add(30, 0), 0), 4);
    // Nibble 2 is 0xF, and 0xF & 7 leaves 7, PIRQH.
    f->mem_write(base + 0x3140, 0xFFFF, 2);
    EXPECT_EQ(ich9_lpc_map_irq(f->add(31, 3), 2), 7);
    // Accesses are cut at the end of the block.
    f->mem_write(base + 0x3FFE, 0xAABBCCDD, 4);
    EXPECT_EQ(f->mem_read(base + 0x3FFC, 4), 0xCCDD0000u);

    // Moved off: nothing at the old base.
    f->cfg_write(0xF0, base, 4);
    EXPECT_NE(f->mem_read(base + 0x3144, 2), 0x0123u);

    // Reset unmaps it and restores the routes.
    f->cfg_write(0xF0, base | 1, 4);
    f->reset();
    EXPECT_EQ(f->cfg_read(0xF0, 4), 0u);
    EXPECT_EQ(ich9_lpc_map_irq(d29, 0), 0);
    f->cfg_write(0xF0, base | 1, 4);
    EXPECT_EQ(f->mem_read(base + 0x3144, 2), 0x3210u);
    f->cfg_write(0xF0, 0, 4);
}

TEST(Ich9LpcTest, SciSelection)
{
    LPC_FIXTURE(f);
    f->cfg_write(0x40, 0x601, 4);
    EXPECT_EQ(f->cfg_read(0x40, 4), 0x601u);  // only bits 15..7 writable
    // The low three bits choose the GSI, and bit 7 makes no difference to it: 0x80 and 0x00 both
    // give 9. The rows run in order without a reset between them, so the 21 expected for 0x83,
    // 0x86 and 0x87 is read after 0x85 has selected it.
    struct Case {
        uint8_t acpi_cntl;
        unsigned gsi;
    } cases[] = {{0x80, 9}, {0x81, 10}, {0x82, 11}, {0x84, 20}, {0x85, 21},
                 {0x83, 21}, {0x86, 21}, {0x87, 21}, {0x00, 9}};
    for (const Case &c : cases) {
        f->cfg_write(0x44, c.acpi_cntl, 1);
        EXPECT_EQ(object_property_get_uint(OBJECT(f->lpc), "sci_int", &error_abort), c.gsi)
            << std::hex << (int)c.acpi_cntl;
    }

    // An asserted SCI follows the selection.
    yavo_set_irq(f->lpc->sci_irq, 1);
    EXPECT_EQ(gsi_level[9], 1);
    // No new edge is sent on sci_irq: the register write itself has to lower the old GSI and raise
    // the new one.
    f->cfg_write(0x44, 0x01, 1);
    EXPECT_EQ(gsi_level[9], 0);
    EXPECT_EQ(gsi_level[10], 1);
    f->cfg_write(0x44, 0x04, 1);
    EXPECT_EQ(gsi_level[10], 0);
    EXPECT_EQ(gsi_level[20], 1);
    // The fixture's reset lowers only PCI lines, so the test takes the SCI down itself.
    yavo_set_irq(f->lpc->sci_irq, 0);
    EXPECT_EQ(gsi_level[20], 0);
}

TEST(Ich9LpcTest, ResetControlRegister)
{
    LPC_FIXTURE(f);
    // Bit 2 requests the reset, and what reads back fits the mask 0x0A: 0xFF leaves 0x0A, while
    // 0xF1 has neither bit 2 nor a kept bit and leaves 0.
    struct Case {
        uint8_t val;
        bool resets;
        uint8_t reads;
    } cases[] = {{0x02, false, 0x02}, {0x06, true, 0x02}, {0x0A, false, 0x0A},
                 {0xFF, true, 0x0A}, {0xF1, false, 0x00}};
    for (const Case &c : cases) {
        // Drops the request of the row before; otherwise the one from 0x06 would still be seen at
        // 0x0A.
        runstate_reset_for_test();
        f->io_write(0xCF9, c.val);
        EXPECT_EQ(yavo_reset_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET, c.resets)
            << std::hex << (int)c.val;
        EXPECT_EQ(f->io_read(0xCF9), c.reads) << std::hex << (int)c.val;
    }
    runstate_reset_for_test();
}

TEST(Ich9LpcTest, SmiLockAndRefusal)
{
    LPC_FIXTURE(f);
    f->cfg_write(0xA0, 0x10, 2);
    EXPECT_EQ(f->cfg_read(0xA0, 2) & 0x10, 0x10u);
    // Bit 4 is sticky: once set, writing 0 does not clear it.
    f->cfg_write(0xA0, 0x00, 2);
    EXPECT_EQ(f->cfg_read(0xA0, 2) & 0x10, 0x10u);

    // Hot-unplug without hot-plug is refused before anything is built.
    PCIDevice *d = pci_new(PCI_DEVFN(5, 0), TYPE_ICH9_LPC_DEVICE);
    object_property_set_bool(OBJECT(d), "x-smi-cpu-hotplug", false, &error_abort);
    std::string err;
    EXPECT_FALSE(pcitest::Env::realize(d, f->env->bus, &err));
    EXPECT_EQ(err, "cpu hot-unplug requires cpu hot-plug");
    // A second bridge cannot own a second ISA bus.
    d = pci_new(PCI_DEVFN(6, 0), TYPE_ICH9_LPC_DEVICE);
    EXPECT_FALSE(pcitest::Env::realize(d, f->env->bus, &err));
    EXPECT_EQ(err, "Can't create a second ISA bus");
}

}  // namespace

namespace {

TEST(Ich9LpcTest, SmiFeatureNegotiation)
{
    LPC_FIXTURE(f);
    ASSERT_NE(f->fw_cfg_key("etc/smi/supported-features"), 0);
    ASSERT_NE(f->fw_cfg_key("etc/smi/requested-features"), 0);
    bool ok = false;
    fw_cfg_select(f->fw_cfg, f->fw_cfg_key("etc/smi/supported-features"), &ok);
    EXPECT_EQ(fw_cfg_data_read(f->fw_cfg, 1), 0x7u);

    // A feature bit is accepted only with the lower ones: 0x5 lacks bit 1, and 0x2 and 0x4 lack
    // bit 0. 0x8 lies outside the supported mask 0x7.
    struct Case {
        uint64_t requested;
        uint8_t ok;
        uint64_t negotiated;
    } cases[] = {
        {0x1, 1, 0x1}, {0x2, 0, 0}, {0x5, 0, 0}, {0x4, 0, 0},
        {0x8, 0, 0},   {0x3, 1, 0x3}, {0x7, 1, 0x7},
    };
    for (const Case &c : cases) {
        // An accepted request locks the features, so each row needs a fresh reset.
        f->reset();
        EXPECT_EQ(f->negotiate(c.requested), c.ok) << c.requested;
        EXPECT_EQ(object_property_get_uint(OBJECT(f->lpc), "x-smi-negotiated-features",
                                           &error_abort),
                  c.negotiated)
            << c.requested;
    }
    // Locked once accepted, until reset.
    EXPECT_EQ(f->negotiate(0x1), 1);
    EXPECT_EQ(object_property_get_uint(OBJECT(f->lpc), "x-smi-negotiated-features",
                                       &error_abort),
              0x7u);
}

int pm1_enable, pm1_disable;
void record_pm1(Ich9Lpc *, bool enable, bool disable)
{
    pm1_enable += enable;
    pm1_disable += disable;
}

TEST(Ich9LpcTest, ApmCommandsReachThePm)
{
    LPC_FIXTURE(f);
    ich9_pm_hooks.pm1_cnt_update = record_pm1;
    // The counts are running totals over the rows: command 2 adds an enable, 3 adds a disable, and
    // 0x55 adds nothing but still reads back from the port.
    struct Case {
        uint8_t cmd;
        int enable, disable;
    } cases[] = {{2, 1, 0}, {3, 1, 1}, {0x55, 1, 1}};
    for (const Case &c : cases) {
        f->io_write(0xB2, c.cmd);
        EXPECT_EQ(f->io_read(0xB2), c.cmd);
        EXPECT_EQ(pm1_enable, c.enable) << (int)c.cmd;
        EXPECT_EQ(pm1_disable, c.disable) << (int)c.cmd;
    }
    // The hook is global and outlives the test, so it is taken out again.
    ich9_pm_hooks.pm1_cnt_update = nullptr;
}

}  // namespace

namespace {

std::string save_lpc(Ich9Lpc *lpc)
{
    BufferChannel *bioc = yio_channel_buffer_new(32768);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, ydev_get_vmsd(DEVICE(lpc)), lpc, nullptr, &error_abort));
    yavo_file_release(f);
    // The bytes are copied out before the channel that holds them is released.
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load_lpc(Ich9Lpc *lpc, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The buffer is filled by hand, so usage has to be set too; it tells the reader where the data
    // ends.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *local = nullptr;
    bool ok = vmstate_load_vmsd(f, ydev_get_vmsd(DEVICE(lpc)), lpc, 1, &local);
    error_free(local);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST(Ich9LpcTest, SavedStateRestoresRoutesAndTheBlock)
{
    LPC_FIXTURE(f);
    // Two bases, so that the load has to move a mapped block and not merely fill in registers.
    const uint64_t a = 0xFED1C000, b = 0xFED20000;
    f->cfg_write(0xF0, a | 1, 4);
    f->mem_write(a + 0x3144, 0x0123, 2);
    f->io_write(0xCF9, 0x0A);
    f->cfg_write(0x44, 0x84, 1);
    std::string saved = save_lpc(f->lpc);

    // Loaded over a machine whose block sits elsewhere, without a reset.
    f->reset();
    f->cfg_write(0xF0, b | 1, 4);
    ASSERT_TRUE(load_lpc(f->lpc, saved));
    EXPECT_EQ(f->mem_read(a + 0x3144, 2), 0x0123u);
    // 0x3210 is the reset value of this register, so reading it here would mean that the block was
    // still mapped at b.
    EXPECT_NE(f->mem_read(b + 0x3144, 2), 0x3210u);
    EXPECT_EQ(ich9_lpc_map_irq(f->add(29, 0), 0), 3);
    EXPECT_EQ(f->io_read(0xCF9), 0x0A);
    EXPECT_EQ(object_property_get_uint(OBJECT(f->lpc), "sci_int", &error_abort), 20u);
    f->reset();
    EXPECT_NE(f->mem_read(a + 0x3144, 2), 0x0123u);
}

}  // namespace
