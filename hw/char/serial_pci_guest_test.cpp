// The guest kernel on the i440FX board with a PCI serial card: its 8250
// driver finds the card (1b36:0002) and a line written to the card's tty
// reaches the card's character device. The same boot lists the eight SPD
// EEPROMs behind the PIIX4's SMBus with i2c-piix4.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PciSerialGuest, CardCarriesBytesAndPiix4SmbusListsTheEeproms)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("orvik-pciserial-guest");
    std::string dir = tmp.path, out = dir + "/card.txt";
    GuestKitBoot boot{machine + ",vmport=off",
                      {"-chardev", "file,id=card,path=" + out, "-device", "pci-serial,chardev=card"},
                      "orvik.modules=i2c-piix4 orvik.check=pci-serial,smbus",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    for (const std::string &e : f.errors) {
        ADD_FAILURE() << e << f.tail();
    }

    EXPECT_NE(f.fact("pci-serial"), "");
    EXPECT_EQ(f.fact("pci-serial-tty").rfind("ttyS", 0), 0u) << f.tail();
    std::string got = slurp(out);
    // The tty may still turn the newline into CR LF.
    EXPECT_EQ(got.rfind("ORVIK-PCI-SERIAL 0123456789", 0), 0u) << got;

    std::string adapters = f.section_text("i2c-adapters");
    EXPECT_NE(adapters.find("SMBus PIIX4 adapter"), std::string::npos) << adapters << f.section_text("dmesg-smbus");
    std::string detect = f.section_text("i2cdetect");
    EXPECT_NE(detect.find("50: 50 51 52 53 54 55 56 57 -- -- -- -- -- -- -- --"), std::string::npos)
        << detect << f.section_text("dmesg-smbus");
    std::string dump = f.section_text("i2cdump");
    EXPECT_NE(dump.find("00: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::string::npos) << dump;

}

}  // namespace
