// The PIIX3 ISA bridge on a test PCI bus: PIRQ routing of PCI INTx to ISA
// interrupts (shared lines, route changes, unrouted values), the reset
// control register and reset values, and the APM ports.
#include <gtest/gtest.h>

#include <vector>

#include "hw/isa/apm.h"
#include "hw/isa/piix.h"
#include "hw/pci/pci_test_support.h"
#include "hw/rtc/mc146818rtc.h"
#include "system/runstate.h"
#include "util/main-loop.h"

namespace {

int isa_level[ISA_NUM_IRQS];
void isa_line(void *, int n, int level) { isa_level[n] = level; }

// One bridge per process (a process has one ISA bus): made by the first
// test that needs it.
struct Board {
    pcitest::Env *env = nullptr;
    PCIDevice *piix = nullptr;
    std::string err;
};

Board *board()
{
    static Board b;
    if (b.env) return b.piix ? &b : nullptr;
    // The bridge makes an RTC: link its type in.
    static void *volatile rtc_code = (void *)&mc146818rtc_get_cmos_data;
    (void)rtc_code;
    b.env = new pcitest::Env();
    // The RTC's timers need the clocks of the main loop.
    if (!yavo_get_aio_context()) yavo_init_main_loop(&error_abort);
    PCIDevice *d = pci_new_multifunction(PCI_DEVFN(1, 0), TYPE_PIIX3_PCI_DEVICE);
    for (const char *p : {"has-pic", "has-pit", "has-usb", "has-acpi"}) {
        object_property_set_bool(OBJECT(d), p, false, &error_abort);
    }
    yavo_irq *lines = yavo_allocate_irqs(isa_line, nullptr, ISA_NUM_IRQS);
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        ydev_connect_gpio_out_named(DEVICE(d), "isa-irqs", i, lines[i]);
    }
    b.piix = pcitest::Env::realize(d, b.env->bus, &b.err);
    if (b.piix) device_cold_reset(DEVICE(b.piix));
    return b.piix ? &b : nullptr;
}

class Piix : public ::testing::Test {
protected:
    void SetUp() override
    {
        b_ = board();
        if (!b_) GTEST_SKIP() << "another ISA bus exists in this process";
    }
    void TearDown() override
    {
        if (b_) {
            for (PCIDevice *d : devs_) object_unparent(OBJECT(d));
            device_cold_reset(DEVICE(b_->piix));
        }
    }

    // A device with INTA in `slot`: the test bus swizzles, so slot s
    // drives PIRQ s mod 4.
    PCIDevice *dev(int slot)
    {
        PCIDevice *d = b_->env->add("t-pci-plain", PCI_DEVFN(slot, 0));
        devs_.push_back(d);
        return d;
    }
    void route(int pirq, uint8_t irq) { b_->env->cfg_write(b_->piix, PIIX_PIRQCA + pirq, irq, 1); }

    Board *b_ = nullptr;
    std::vector<PCIDevice *> devs_;
};

TEST_F(Piix, PirqRoutesSteerIntxToIsaInterrupts)
{
    PCIDevice *a = dev(4), *a2 = dev(8), *bdev = dev(5), *c = dev(6);
    enum Op { ROUTE, SET };
    struct Step {
        Op op;
        int who;  // ROUTE: PIRQ; SET: index into devices
        int value;
        int irq, level;  // the ISA interrupt to look at afterwards
    } const steps[] = {
        // Unrouted after reset: nothing reaches ISA.
        {SET, 0, 1, 11, 0},
        {SET, 0, 0, 11, 0},
        // PIRQA and PIRQB both on IRQ 11: high while either is asserted.
        {ROUTE, 0, 0x0b, 11, 0},
        {ROUTE, 1, 0x0b, 11, 0},
        {SET, 0, 1, 11, 1},
        {SET, 2, 1, 11, 1},
        {SET, 0, 0, 11, 1},
        {SET, 2, 0, 11, 0},
        // Two devices on PIRQA: the PIRQ stays asserted until both let go.
        {SET, 0, 1, 11, 1},
        {SET, 1, 1, 11, 1},
        {SET, 0, 0, 11, 1},
        {SET, 1, 0, 11, 0},
        // Moving an asserted PIRQ: IRQ 10 drops, IRQ 11 rises at once.
        {ROUTE, 2, 0x0a, 10, 0},
        {SET, 3, 1, 10, 1},
        {ROUTE, 2, 0x0b, 10, 0},
        {ROUTE, 2, 0x0b, 11, 1},
        // Unrouting it (0x10 and 0x80 alike) drops the line.
        {ROUTE, 2, 0x10, 11, 0},
        {ROUTE, 2, 0x05, 5, 1},
        {ROUTE, 2, 0x80, 5, 0},
        {SET, 3, 0, 5, 0},
        {ROUTE, 2, 0x05, 5, 0},
    };
    PCIDevice *devs[] = {a, a2, bdev, c};
    int n = 0;
    for (const Step &s : steps) {
        if (s.op == ROUTE) {
            route(s.who, (uint8_t)s.value);
        } else {
            pci_set_irq(devs[s.who], s.value);
        }
        EXPECT_EQ(isa_level[s.irq], s.level) << "step " << n;
        n++;
    }
}

TEST_F(Piix, RoutingQueryAnswersTheIsaInterruptOrDisabled)
{
    PCIDevice *a = dev(4);
    struct Case {
        uint8_t route;
        int mode;
        int irq;
    } const cases[] = {
        {0x00, PCI_INTX_ENABLED, 0},    {0x0f, PCI_INTX_ENABLED, 15},
        {0x10, PCI_INTX_DISABLED, -1},  {0x80, PCI_INTX_DISABLED, -1},
        {0x8b, PCI_INTX_DISABLED, -1},  {0x09, PCI_INTX_ENABLED, 9},
    };
    for (const Case &c : cases) {
        route(0, c.route);
        PCIINTxRoute r = pci_device_route_intx_to_irq(a, 0);
        EXPECT_EQ(r.mode, c.mode) << std::hex << (int)c.route;
        EXPECT_EQ(r.irq, c.irq) << std::hex << (int)c.route;
    }
    // One dword sets all four routes.
    b_->env->cfg_write(b_->piix, PIIX_PIRQCA, 0x0c0b0a09, 4);
    EXPECT_EQ(pci_device_route_intx_to_irq(a, 0).irq, 9);
    pci_set_irq(a, 1);
    EXPECT_EQ(isa_level[9], 1);
    pci_set_irq(a, 0);
    EXPECT_EQ(isa_level[9], 0);
}

TEST_F(Piix, ResetControlRegisterKeepsBitOneAndResetBitRequestsAReset)
{
    GuestAddressSpace *io = &b_->env->host->io_as;
    struct Case {
        uint8_t write, read;
    } const cases[] = {{0x02, 0x02}, {0x0a, 0x02}, {0x01, 0x00}, {0xfa, 0x02}, {0x00, 0x00}};
    for (const Case &c : cases) {
        address_space_stb(io, PIIX_RCR_IOPORT, c.write, MEMTXATTRS_UNSPECIFIED, nullptr);
        EXPECT_EQ(address_space_ldub(io, PIIX_RCR_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), c.read)
            << std::hex << (int)c.write;
    }
    EXPECT_EQ(yavo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
    address_space_stb(io, PIIX_RCR_IOPORT, 0x02, MEMTXATTRS_UNSPECIFIED, nullptr);
    address_space_stb(io, PIIX_RCR_IOPORT, 0x06, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(yavo_reset_requested_get(), SHUTDOWN_CAUSE_GUEST_RESET);
    // The request leaves the register as it was; the device reset clears it
    // and restores the routes.
    EXPECT_EQ(address_space_ldub(io, PIIX_RCR_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), 0x02);
    const struct {
        uint8_t reg, value;
    } resets[] = {{0x4c, 0x4d}, {0x4e, 0x03}, {0x60, 0x80}, {0x63, 0x80}, {0x69, 0x02},
                  {0x70, 0x80}, {0x76, 0x0c}, {0x78, 0x02}, {0xa0, 0x08}, {0xa8, 0x0f}};
    for (const auto &r : resets) b_->env->cfg_write(b_->piix, r.reg, 0x55, 1);
    device_cold_reset(DEVICE(b_->piix));
    EXPECT_EQ(address_space_ldub(io, PIIX_RCR_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), 0x00);
    for (const auto &r : resets) {
        EXPECT_EQ(b_->env->cfg_read(b_->piix, r.reg, 1), r.value) << std::hex << (int)r.reg;
    }
}

std::vector<uint32_t> apm_calls;
void apm_cb(uint32_t val, void *arg)
{
    EXPECT_EQ(arg, &apm_calls);
    apm_calls.push_back(val);
}

TEST_F(Piix, ApmPortsStoreBytesAndControlWritesCallBack)
{
    static ApmState apm;
    static bool made;
    if (!made) {
        apm_init(b_->piix, &apm, apm_cb, &apm_calls);
        made = true;
    }
    GuestAddressSpace *io = &b_->env->host->io_as;
    apm_calls.clear();
    address_space_stb(io, APM_CNT_IOPORT, 0x5a, MEMTXATTRS_UNSPECIFIED, nullptr);
    address_space_stb(io, APM_STS_IOPORT, 0x33, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(apm_calls, std::vector<uint32_t>{0x5a});
    EXPECT_EQ(address_space_ldub(io, APM_CNT_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), 0x5au);
    EXPECT_EQ(address_space_ldub(io, APM_STS_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), 0x33u);
    // A word write is two byte writes: control (with the callback), then
    // status.
    address_space_stw_le(io, APM_CNT_IOPORT, 0x1234, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(apm_calls, (std::vector<uint32_t>{0x5a, 0x34}));
    EXPECT_EQ(apm.apmc, 0x34);
    EXPECT_EQ(apm.apms, 0x12);
    EXPECT_EQ(address_space_lduw_le(io, APM_CNT_IOPORT, MEMTXATTRS_UNSPECIFIED, nullptr), 0x1234u);
}

}  // namespace
