// Delivery over an APIC table of thousands of IDs, most of them empty:
// the destination mask no longer fits the stack, APICs sit in different
// words of it, some in x2APIC mode. Messages and IPIs reach exactly the
// APICs they name, in table order for lowest priority.
#include "hw/intc/apic_test_fixture.h"

namespace {

struct WideCase {
    const char *what;
    uint64_t addr;  // MSI address, or 0 for an IPI from the first APIC
    uint32_t data;  // MSI data, or the IPI's ICR low word
    unsigned expect;  // receivers, bit per APIC in creation order
};

TEST_F(ApicTest, WideTableDestinations)
{
    apic_set_max_apic_id(4096);
    make_apics_at({3, 40, 1500, 4000});
    // Flat logical IDs for the two xAPIC ones; the last two go x2APIC.
    set_reg(0, 0x0D, 1u << 24);
    set_reg(1, 0x0D, 2u << 24);
    for (int i : {2, 3}) ASSERT_EQ(cpu_set_apic_base(apics_[i], 0xFEE00C00), 0);
    const WideCase cases[] = {
        {"physical xAPIC ID 40", 0xFEE28000, 0x0050, 0x2},
        {"physical x2APIC ID 4000", 0xFEE00000 | (0xA0 << 12) | (0xF00ull << 32), 0x0050, 0x8},
        {"physical 0xFF: the xAPIC ones", 0xFEEFF000, 0x0050, 0x3},
        {"physical all ones: everybody", 0xFEEFF000 | (0xFFFFFF00ull << 32), 0x0050, 0xF},
        {"x2APIC logical cluster 0x5D member 12", 0xFEE00004 | (0x5D1000ull << 32), 0x0050, 0x4},
        {"logical all ones, lowest priority: first in the table", 0xFEEFF004 | (0xFFFFFF00ull << 32), 0x0150, 0x1},
        {"logical all ones, fixed", 0xFEEFF004 | (0xFFFFFF00ull << 32), 0x0050, 0xF},
        {"physical ID nobody has", 0xFEE07000, 0x0050, 0},
        {"IPI to all but self", 0, 0xC0050, 0xE},
        {"IPI to all", 0, 0x80050, 0xF},
    };
    for (const WideCase &c : cases) {
        clear_irr();
        if (c.addr) {
            MsiMessage m = {c.addr, c.data};
            apic_send_msi(&m);
        } else {
            set_reg(0, 0x30, c.data);
        }
        EXPECT_EQ(receivers(0x50), c.expect) << c.what;
    }
}

}  // namespace
