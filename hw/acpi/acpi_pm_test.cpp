// "etc/system-states": one byte per state S0 to S5, bit 7 when available.
#include <gtest/gtest.h>

#include "hw/acpi/acpi.h"

TEST(AcpiSystemStates, BytesBySwitches)
{
    const struct {
        bool disable_s3, disable_s4;
        uint8_t s4_val;
        uint8_t bytes[6];
    } cases[] = {
        {false, false, 2, {0x80, 0, 0, 0x81, 0x82, 0x80}},
        {true, false, 2, {0x80, 0, 0, 0x01, 0x82, 0x80}},
        {false, true, 2, {0x80, 0, 0, 0x81, 0x02, 0x80}},
        {true, true, 3, {0x80, 0, 0, 0x01, 0x03, 0x80}},
    };
    for (const auto &c : cases) {
        uint8_t out[6];
        acpi_system_states(out, c.disable_s3, c.disable_s4, c.s4_val);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(out[i], c.bytes[i]) << "S" << i << " s3 off " << c.disable_s3 << " s4 off "
                                          << c.disable_s4;
        }
    }
}
