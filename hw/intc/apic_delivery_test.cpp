// Interrupt delivery between local APICs: IPI destinations (physical,
// logical flat and cluster, shorthands, broadcast), INIT, SIPI and NMI,
// MSI messages through the window at 0xFEE00000, and the level-triggered
// handshake with the I/O APIC's EOI broadcast.
#include "hw/intc/apic_test_fixture.h"
#include "hw/intc/ioapic.h"

namespace {

struct IpiCase {
    const char *what;
    uint8_t dest_mode_model;  // DFR model nibble of every APIC
    uint8_t log_dest[4];
    uint32_t icr_high;
    uint32_t icr_low;  // vector 0x50 plus mode bits
    unsigned expect;   // receivers, bit per APIC
};

TEST_F(ApicTest, IpiDestinations)
{
    make_apics(4);
    const IpiCase cases[] = {
        {"physical", 0xF, {1, 2, 4, 8}, 0x02000000, 0x050, 1u << 2},
        {"physical to nobody", 0xF, {1, 2, 4, 8}, 0x09000000, 0x050, 0},
        {"physical broadcast", 0xF, {1, 2, 4, 8}, 0xFF000000, 0x050, 0xF},
        {"self", 0xF, {1, 2, 4, 8}, 0, 0x40050, 1u << 2},
        {"all", 0xF, {1, 2, 4, 8}, 0, 0x80050, 0xF},
        {"all but self", 0xF, {1, 2, 4, 8}, 0, 0xC0050, 0xB},
        {"logical flat", 0xF, {1, 2, 4, 8}, 0x0C000000, 0x850, 0xC},
        {"logical flat lowest priority", 0xF, {1, 2, 4, 8}, 0x0C000000, 0x950, 1u << 2},
        {"cluster, every cluster", 0x0, {0x11, 0x12, 0x21, 0x23}, 0xF3000000, 0x850, 0xF},
        {"cluster 2", 0x0, {0x11, 0x12, 0x21, 0x23}, 0x21000000, 0x850, 0xC},
        {"cluster 1, member 2", 0x0, {0x11, 0x12, 0x21, 0x23}, 0x12000000, 0x850, 0x2},
        {"unknown model never matches", 0x5, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFF000000, 0x850, 0},
        {"SMI, NMI and INIT set no vector", 0xF, {1, 2, 4, 8}, 0xFF000000, 0x250, 0},
    };
    for (const IpiCase &c : cases) {
        for (int i = 0; i < 4; i++) {
            set_reg(i, 0x0E, (uint32_t)c.dest_mode_model << 28);
            set_reg(i, 0x0D, (uint32_t)c.log_dest[i] << 24);
        }
        clear_irr();
        set_reg(2, 0x31, c.icr_high);
        set_reg(2, 0x30, c.icr_low);
        EXPECT_EQ(receivers(0x50), c.expect) << c.what;
        EXPECT_EQ(reg(2, 0x30), c.icr_low) << c.what;
    }
}

TEST_F(ApicTest, InitStartupAndNmi)
{
    make_apics(3);
    clear_requests();
    set_reg(0, 0x31, 0x01000000);
    set_reg(0, 0x30, 0x4500);  // INIT, assert
    EXPECT_EQ(requests(1), 0x400u);
    apic_init_reset(apics_[1]);
    EXPECT_EQ(apics_[1]->wait_for_sipi, 1);

    apics_[2]->id = 7;
    set_reg(0, 0x30, 0xC8500);  // INIT level de-assert to all
    EXPECT_EQ(apics_[2]->arb_id, 7);

    clear_requests();
    set_reg(0, 0x30, 0x0069A);  // startup, vector 0x9A
    EXPECT_EQ(requests(1), (uint32_t)CPU_INTERRUPT_SIPI);
    EXPECT_EQ(apics_[1]->sipi_vector, 0x9A);
    CPU(cpus_[1])->halted = 1;
    apic_sipi(apics_[1]);
    EXPECT_EQ(cpus_[1]->env.segs[R_CS].selector, 0x9A00u);
    EXPECT_EQ(cpus_[1]->env.segs[R_CS].base, 0x9A000u);
    EXPECT_EQ(cpus_[1]->env.eip, 0u);
    EXPECT_EQ(CPU(cpus_[1])->halted, 0u);
    EXPECT_EQ(apics_[1]->wait_for_sipi, 0);
    // A second SIPI finds nothing waiting.
    cpus_[1]->env.eip = 0x55;
    apic_sipi(apics_[1]);
    EXPECT_EQ(cpus_[1]->env.eip, 0x55u);

    clear_requests();
    set_reg(0, 0x30, 0xC0400);  // NMI to all but self
    EXPECT_EQ(requests(0), 0u);
    EXPECT_EQ(requests(1), (uint32_t)CPU_INTERRUPT_NMI);
    EXPECT_EQ(requests(2), (uint32_t)CPU_INTERRUPT_NMI);
    // LINT1 as NMI for an external NMI.
    clear_requests();
    set_reg(0, 0x36, 0x400);
    apic_deliver_nmi(apics_[0]);
    EXPECT_EQ(requests(0), (uint32_t)CPU_INTERRUPT_NMI);
}

struct MsiCase {
    const char *what;
    uint64_t addr;
    uint32_t data;
    unsigned expect;
    bool level;
};

TEST_F(ApicTest, MsiMessages)
{
    make_apics(4);
    for (int i = 0; i < 4; i++) set_reg(i, 0x0D, (uint32_t)(1u << i) << 24);
    const MsiCase cases[] = {
        {"physical, edge", 0xFEE01000, 0x0050, 0x2, false},
        {"physical, level", 0xFEE03000, 0x8050, 0x8, true},
        {"redirection hint does not change physical delivery", 0xFEE02008, 0x0050, 0x4, false},
        {"logical fixed", 0xFEE0C00C, 0x0050, 0xC, false},
        {"logical lowest priority", 0xFEE0C00C, 0x0150, 0x4, false},
        {"physical broadcast", 0xFEEFF000, 0x0050, 0xF, false},
        {"high destination bits: xAPIC matches the low byte", 0x12300000FEE01000ull, 0x0050, 0x2, false},
    };
    for (const MsiCase &c : cases) {
        clear_irr();
        MsiMessage m = {c.addr, c.data};
        apic_send_msi(&m);
        EXPECT_EQ(receivers(0x50), c.expect) << c.what;
        for (int i = 0; i < 4; i++) {
            if (c.expect & (1u << i)) {
                EXPECT_EQ(has(apics_[i]->tmr, 0x50), c.level) << c.what;
            }
        }
    }
    // Writes into the window: offset 0 and offsets past the page are
    // messages, not register writes.
    clear_irr();
    wr32(kWindow, 0x0051);
    EXPECT_EQ(receivers(0x51), 0x1u);
    wr32(kWindow + 0x3000, 0x0052);
    EXPECT_EQ(receivers(0x52), 0x8u);
    EXPECT_EQ(apics_[0]->esr, 0u);
    // An NMI message.
    clear_requests();
    MsiMessage nmi = {0xFEE01000, 0x0400};
    apic_send_msi(&nmi);
    EXPECT_EQ(requests(1), (uint32_t)CPU_INTERRUPT_NMI);
    EXPECT_EQ(msis_.size(), 0u) << "the APIC window lies over the catcher";
}

TEST_F(ApicTest, LevelEoiReachesTheIoApic)
{
    make_apics(1);
    DeviceState *io = realize(ydev_new(TYPE_IOAPIC), IOAPIC_DEFAULT_BASE_ADDRESS);
    auto set_entry = [](int pin, uint64_t v) {
        wr32(IOAPIC_DEFAULT_BASE_ADDRESS + IOAPIC_IOREGSEL, 0x11 + 2 * pin);
        wr32(IOAPIC_DEFAULT_BASE_ADDRESS + IOAPIC_IOWIN, (uint32_t)(v >> 32));
        wr32(IOAPIC_DEFAULT_BASE_ADDRESS + IOAPIC_IOREGSEL, 0x10 + 2 * pin);
        wr32(IOAPIC_DEFAULT_BASE_ADDRESS + IOAPIC_IOWIN, (uint32_t)v);
    };
    IoApic *ios = IOAPIC_COMMON(io);
    LocalApic *s = apics_[0];
    set_entry(3, IOAPIC_LVT_TRIGGER_MODE | 0x41);
    yavo_set_irq(ydev_get_gpio_in(io, 3), 1);
    EXPECT_TRUE(has(s->irr, 0x41));
    EXPECT_TRUE(has(s->tmr, 0x41));
    EXPECT_TRUE(ios->ioredtbl[3] & IOAPIC_LVT_REMOTE_IRR);
    ASSERT_EQ(apic_get_interrupt(s), 0x41);
    // EOI: the I/O APIC clears remote IRR and, the line still high,
    // delivers again.
    set_reg(0, 0x0B, 0);
    EXPECT_TRUE(has(s->irr, 0x41));
    ASSERT_EQ(apic_get_interrupt(s), 0x41);
    yavo_set_irq(ydev_get_gpio_in(io, 3), 0);
    set_reg(0, 0x0B, 0);
    EXPECT_FALSE(ios->ioredtbl[3] & IOAPIC_LVT_REMOTE_IRR);
    EXPECT_FALSE(has(s->irr, 0x41));

    // With EOI broadcast suppressed, remote IRR stays set.
    set_reg(0, 0x0F, 0x11FF);
    yavo_set_irq(ydev_get_gpio_in(io, 3), 1);
    ASSERT_EQ(apic_get_interrupt(s), 0x41);
    set_reg(0, 0x0B, 0);
    EXPECT_TRUE(ios->ioredtbl[3] & IOAPIC_LVT_REMOTE_IRR);
    // Edge vectors do not broadcast either.
    set_reg(0, 0x0F, 0x1FF);
    set_entry(4, 0x42);
    yavo_set_irq(ydev_get_gpio_in(io, 4), 1);
    EXPECT_FALSE(has(s->tmr, 0x42));
    ASSERT_EQ(apic_get_interrupt(s), 0x42);
    set_reg(0, 0x0B, 0);
    EXPECT_TRUE(ios->ioredtbl[3] & IOAPIC_LVT_REMOTE_IRR);
}

}  // namespace
