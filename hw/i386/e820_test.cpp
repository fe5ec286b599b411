// The e820 table and the IA32_FEATURE_CONTROL value handed to firmware.
#include <gtest/gtest.h>

#include "hw/i386/fw_cfg-x86.h"

namespace {

// The table is process-wide state, so it is reset before and after. The e820_get_table call in the
// middle closes it, which later lookups survive but a further add must not.
TEST(E820Table, EntriesInOrderAndClosedByFirstReader)
{
    e820_reset_for_test();
    e820_add_entry(0, 2ull << 30, E820_RAM);
    e820_add_entry(0xFEFFC000, 0x4000, E820_RESERVED);
    e820_add_entry(1ull << 32, 2ull << 30, E820_RAM);
    E820Entry *t;
    ASSERT_EQ(e820_get_table(&t), 3);
    EXPECT_EQ(sizeof(E820Entry), 20u);
    EXPECT_EQ(t[2].address, 1ull << 32);
    uint64_t a, l;
    EXPECT_TRUE(e820_get_entry(0, E820_RAM, &a, &l));
    EXPECT_EQ(l, 2ull << 30);
    // The index counts entries of every type, so 1 finds the reserved entry, whose type differs.
    EXPECT_FALSE(e820_get_entry(1, E820_RAM, &a, &l));
    EXPECT_TRUE(e820_get_entry(1, E820_RESERVED, &a, &l));
    EXPECT_FALSE(e820_get_entry(3, E820_RAM, &a, &l));
    EXPECT_FALSE(e820_get_entry(-1, E820_RAM, &a, &l));
    // The death test aborts in a child process, so this process's table is still there for the
    // reset.
    EXPECT_DEATH(e820_add_entry(0, 1, E820_RAM), "e820_done");
    e820_reset_for_test();
}

TEST(FeatureControl, BitsFromCpuid)
{
    const uint32_t none[4] = {};
    uint32_t vmx[4] = {0, 0, 1u << 5, 0};
    uint32_t mca[4] = {0, 0, 0, (1u << 7) | (1u << 14)};
    uint32_t sgx7[4] = {0, 1u << 2, 1u << 30, 0};
    EXPECT_EQ(x86_feature_control_value(none, none, 0xD, 0, false), 0u);
    EXPECT_EQ(x86_feature_control_value(vmx, none, 0xD, 0, false), 5u);
    EXPECT_EQ(x86_feature_control_value(vmx, none, 0xD, 0, true), 0u);
    // Bit 20 needs both leaf 1 bits and bit 27 of the capabilities; the next line drops only the
    // latter and gets 0, without even the lock bit.
    EXPECT_EQ(x86_feature_control_value(mca, none, 0xD, 1ull << 27, false), (1u << 20) | 1);
    EXPECT_EQ(x86_feature_control_value(mca, none, 0xD, 0, false), 0u);
    EXPECT_EQ(x86_feature_control_value(none, sgx7, 7, 0, false), (1u << 18) | (1u << 17) | 1);
    EXPECT_EQ(x86_feature_control_value(none, sgx7, 6, 0, false), 0u);
    EXPECT_STREQ(fw_cfg_arch_key_name(0x8004), "hpet");
    EXPECT_STREQ(fw_cfg_arch_key_name(0x8000), "acpi_tables");
    EXPECT_EQ(fw_cfg_arch_key_name(0x8003), nullptr);
}

}  // namespace
