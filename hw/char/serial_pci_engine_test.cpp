// The PCI serial cards as a guest driver finds them on a PC board: their
// identity and I/O BAR, bytes written to each UART reaching its character
// device, and the shared interrupt pin of the multi-port cards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hw/input/input_engine_util.h"

namespace {

const unsigned kSlot = 5;
const unsigned kBar = 0xc000;

std::vector<std::string> pc(std::vector<std::string> extra)
{
    std::vector<std::string> a = {"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sizes BAR 0, places it at kBar and turns on I/O decoding.
unsigned map_bar(InputEngine &e)
{
    e.cfg_write(kSlot, 0x10, 0xffffffff);
    unsigned sizing = e.cfg_read(kSlot, 0x10);
    e.cfg_write(kSlot, 0x10, kBar);
    e.cfg_write(kSlot, 0x04, 0x0001, "w");
    return sizing;
}

TEST(PciSerialEngine, CardsShowTheirIdentityAndIoBar)
{
    struct Case {
        const char *type;
        unsigned id;     // device << 16 | vendor
        unsigned sizing; // BAR 0 read back after writing all ones
    } const cases[] = {
        {"pci-serial", 0x00021b36, 0xfffffff9},
        {"pci-serial-2x", 0x00031b36, 0xfffffff1},
        {"pci-serial-4x", 0x00041b36, 0xffffffe1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        InputEngine e(pc({"-device", std::string(c.type) + ",addr=5"}));
        ASSERT_TRUE(e.connected());
        EXPECT_EQ(e.cfg_read(kSlot, 0x00), c.id);
        // Class 0x0700, 16550 interface, revision 1; INTA.
        EXPECT_EQ(e.cfg_read(kSlot, 0x08), 0x07000201u);
        EXPECT_EQ(e.cfg_read(kSlot, 0x3d, "b"), 1u);
        // The identity is read-only.
        e.cfg_write(kSlot, 0x00, 0x12345678);
        e.cfg_write(kSlot, 0x08, 0x12345678);
        EXPECT_EQ(e.cfg_read(kSlot, 0x00), c.id);
        EXPECT_EQ(e.cfg_read(kSlot, 0x08), 0x07000201u);
        EXPECT_EQ(map_bar(e), c.sizing);
        // The first UART answers at the BAR: LSR shows an empty transmitter.
        EXPECT_EQ(e.inb(kBar + 5), 0x60u);
    }
}

TEST(PciSerialEngine, BytesWrittenToEachUartReachItsCharacterDevice)
{
    EngineTestDir tmp("orvik-pciserial");
    std::string dir = tmp.path;
    struct Case {
        const char *type;
        unsigned ports;
    } const cases[] = {{"pci-serial", 1}, {"pci-serial-2x", 2}, {"pci-serial-4x", 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> args;
        std::string device = std::string(c.type) + ",addr=5";
        for (unsigned i = 0; i < c.ports; i++) {
            std::string id = "p" + std::to_string(i);
            args.insert(args.end(), {"-chardev", "file,id=" + id + ",path=" + dir + "/" + id});
            device += c.ports == 1 ? ",chardev=" + id : ",chardev" + std::to_string(i + 1) + "=" + id;
        }
        args.insert(args.end(), {"-device", device});
        {
            InputEngine e(pc(args));
            ASSERT_TRUE(e.connected());
            map_bar(e);
            for (unsigned i = 0; i < c.ports; i++) {
                for (char ch : std::string("port") + char('0' + i)) {
                    e.outb(kBar + 8 * i, (unsigned char)ch);
                }
            }
            // Past the last UART nothing answers.
            e.outb(kBar + 8 * c.ports, 'X');
            EXPECT_EQ(e.quit(), 0);
        }
        for (unsigned i = 0; i < c.ports; i++) {
            EXPECT_EQ(slurp(dir + "/p" + std::to_string(i)), std::string("port") + char('0' + i));
        }
    }
}

TEST(PciSerialEngine, MultiPortCardHoldsIntaWhileAnyUartRaisesIt)
{
    InputEngine e(pc({"-device", "pci-serial-4x,addr=5"}));
    ASSERT_TRUE(e.connected());
    map_bar(e);
    auto inta = [&] { return (e.cfg_read(kSlot, 0x06, "w") & 0x08) != 0; };
    // Writing IER with the transmitter interrupt raises a UART's line at
    // once (its holding register is empty); clearing it lowers the line.
    struct Step {
        unsigned uart, ier;
        bool inta;
    } const steps[] = {
        {2, 0x02, true},  // the third UART: registers at BAR + 16
        {1, 0x02, true},
        {1, 0x00, true},  // UART 2 still holds the pin
        {2, 0x00, false},
        {3, 0x02, true},
        {3, 0x00, false},
    };
    EXPECT_FALSE(inta());
    for (const Step &s : steps) {
        e.outb(kBar + 8 * s.uart + 1, s.ier);
        EXPECT_EQ(inta(), s.inta) << "uart " << s.uart << " ier " << s.ier;
    }
    // Each UART has its own scratch register.
    for (unsigned i = 0; i < 4; i++) e.outb(kBar + 8 * i + 7, 0x10 + i);
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(e.inb(kBar + 8 * i + 7), 0x10 + i);
}

}  // namespace
