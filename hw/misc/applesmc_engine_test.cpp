// "isa-applesmc" as the guest's driver talks to it through the test
// protocol: read commands with a key, the value bytes, the status and
// error ports, refused commands and unknown keys.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

const unsigned kData = 0x300, kCmd = 0x304, kErr = 0x31e;
const std::string kOsk = "0123456789abcdefghijklmnopqrstuvWXYZ0123456789ABCDEFGHIJKLMNOPQR";

// Sends the read command and KEY (plus the byte that looks it up).
void select_key(InputEngine &e, const char *key)
{
    e.outb(kCmd, 0x10);
    for (int i = 0; i < 4; i++) e.outb(kData, (uint8_t)key[i]);
    e.outb(kData, 0);
}

TEST(AppleSmcEngine, KeysAndRefusals)
{
    InputEngine e({"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults", "-device",
                   "isa-applesmc,osk=" + kOsk});
    ASSERT_TRUE(e.connected());

    // A data read before any read command.
    EXPECT_EQ(e.inb(kData), 0u);
    EXPECT_EQ(e.inb(kErr), 0x81u);

    struct Key {
        const char *key;
        std::string value;
    } const keys[] = {
        {"REV ", std::string("\x01\x13\x0f\x00\x00\x03", 6)},
        {"OSK0", kOsk.substr(0, 32)},
        {"OSK1", kOsk.substr(32)},
        {"NATJ", std::string(1, '\0')},
        {"MSSP", std::string(1, '\0')},
        {"MSSD", "\x03"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.key);
        select_key(e, k.key);
        EXPECT_EQ(e.inb(kErr), 0u);
        for (size_t i = 0; i < k.value.size(); i++) {
            EXPECT_EQ(e.inb(kCmd), 0x05u) << i;
            EXPECT_EQ(e.inb(kData), (uint8_t)k.value[i]) << i;
        }
        EXPECT_EQ(e.inb(kCmd), 0u);  // done
        // Past the end the last byte comes again.
        EXPECT_EQ(e.inb(kData), (uint8_t)k.value.back());
    }

    // An unknown key: error 0x84, data reads give the previous byte.
    select_key(e, "NONE");
    EXPECT_EQ(e.inb(kErr), 0x84u);
    EXPECT_EQ(e.inb(kCmd), 0u);
    EXPECT_EQ(e.inb(kData), 3u);

    // A write command is refused and the read command stays accepted.
    e.outb(kCmd, 0x11);
    EXPECT_EQ(e.inb(kCmd), 0x08u);
    EXPECT_EQ(e.inb(kErr), 0x82u);

    // A second read command while a value is still being read.
    select_key(e, "REV ");
    EXPECT_EQ(e.inb(kData), 0x01u);
    e.outb(kCmd, 0x10);
    EXPECT_EQ(e.inb(kCmd), 0x08u);
    EXPECT_EQ(e.inb(kErr), 0x80u);

    // A long stream of data bytes after the key changes nothing.
    select_key(e, "MSSD");
    for (int i = 0; i < 300; i++) e.outb(kData, 0x41);
    EXPECT_EQ(e.inb(kData), 3u);
    EXPECT_EQ(e.inb(kCmd), 0u);
}

TEST(AppleSmcEngine, PlaceholderKeyWithoutAValidOsk)
{
    InputEngine e({"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults", "-device",
                   "isa-applesmc,iobase=0x320,osk=short"});
    ASSERT_TRUE(e.connected());
    e.outb(0x324, 0x10);
    for (char c : std::string("OSK0")) e.outb(0x320, (uint8_t)c);
    e.outb(0x320, 0);
    EXPECT_EQ(e.inb(0x33e), 0u);
    EXPECT_EQ(e.inb(0x320), (unsigned)'T');  // the placeholder's first character
}

}  // namespace
