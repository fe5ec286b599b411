// The generic PCI Express host of the microvm board ("pcie=on") as a guest
// reaches it under the test protocol: configuration space only through the
// ECAM window at 0xE0000000, BARs seen only in the 32-bit window at
// 0xC0000000 with all ones where nothing is mapped, INTx lines swizzled
// onto GSIs 12-15, and the DSDT's description of the host decompiled by
// iasl.
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>
#include <vector>

#include "hw/pci-bridge/pci_ytest_util.h"

namespace {

const uint64_t kEcam = 0xE0000000;
const uint64_t kMmio32 = 0xC0000000;

class GpexYtest : public PciYtestFixture {
protected:
    bool start_microvm(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"-machine", "microvm,pcie=on,ioapic2=off", "-accel", "ytest",
                                         "-nodefaults", "-display", "none", "-L", "/usr/share/seabios"};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args);
    }
    static uint64_t ecam(int bus, int devfn, int reg) { return kEcam + ((uint64_t)bus << 20 | devfn << 12 | reg); }
    uint32_t ecam_read(int bus, int devfn, int reg, int size = 4)
    {
        return (uint32_t)mmio_read(ecam(bus, devfn, reg), size);
    }
    void ecam_write(int bus, int devfn, int reg, uint32_t val, int size = 4)
    {
        mmio_write(ecam(bus, devfn, reg), val, size);
    }
    // The DSDT decompiled: on this hardware-reduced board (no FACS) it
    // comes first in the tables.
    std::string microvm_dsdt()
    {
        std::vector<uint8_t> head = fw_cfg_file("etc/acpi/tables", 8);
        if (head.size() != 8u || std::string((const char *)head.data(), 4) != "DSDT") {
            ADD_FAILURE() << "no DSDT first in etc/acpi/tables";
            return "";
        }
        uint32_t len = head[4] | head[5] << 8 | head[6] << 16 | (uint32_t)head[7] << 24;
        return decompile(fw_cfg_file("etc/acpi/tables", len));
    }
    // Sends LINE and returns the interrupt reports that came before its reply.
    std::vector<std::string> irqs_of(const std::string &line)
    {
        std::vector<std::string> irqs;
        bool closed;
        ytest_exchange(conn_, line, &irqs, &closed, [this] { return wait_for_reply(); });
        EXPECT_FALSE(closed) << errors_;
        return irqs;
    }
};

TEST_F(GpexYtest, ConfigurationThroughEcamOnly)
{
    ASSERT_TRUE(start_microvm({"-device", "edu,addr=3"})) << errors_;
    struct {
        int bus, devfn, reg, size;
        uint32_t want;
        const char *what;
    } cases[] = {
        {0, 0, 0x00, 4, 0x00081b36, "gpex-root vendor and device"},
        {0, 0, 0x08, 4, 0x06000000, "host bridge class, revision 0"},
        {0, 0, 0x02, 2, 0x0008, "a 2-byte read of the device ID"},
        {0, 0, 0x100, 4, 0xffffffff, "extended space of a conventional function"},
        {0, 3 << 3, 0x00, 4, 0x11e81234, "the card in slot 3"},
        {0, 3 << 3, 0x3d, 1, 0x01, "its interrupt pin INTA"},
        {0, 4 << 3, 0x00, 4, 0xffffffff, "an empty slot"},
        {0, 3 << 3 | 1, 0x00, 4, 0xffffffff, "an absent function"},
        {1, 0, 0x00, 4, 0xffffffff, "a bus behind no bridge"},
        {255, 31 << 3 | 7, 0xffc, 4, 0xffffffff, "the last dword of the window"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ecam_read(c.bus, c.devfn, c.reg, c.size), c.want) << c.what;
    }
    // No configuration ports on this board.
    EXPECT_EQ(pci_cfg_read(pci_cfg_addr(0, 0, 0)), 0xffffffffu);
    // Writes through the window reach the function's masks: the vendor ID
    // stays, the command register takes the memory-enable bit.
    ecam_write(0, 0, 0x00, 0x12345678);
    EXPECT_EQ(ecam_read(0, 0, 0x00), 0x00081b36u);
    ecam_write(0, 3 << 3, 0x04, 0x0002, 2);
    EXPECT_EQ(ecam_read(0, 3 << 3, 0x04, 2) & 0x7, 0x2u);
}

TEST_F(GpexYtest, BarsInTheMemoryWindow)
{
    for (const char *unmapped : {"true", "false"}) {
        SCOPED_TRACE(std::string("allow-unmapped-accesses=") + unmapped);
        ASSERT_TRUE(start_microvm({"-device", "edu,addr=3", "-global",
                                   std::string("gpex-pcihost.allow-unmapped-accesses=") + unmapped}))
            << errors_;
        const int edu = 3 << 3;
        // BAR 0 sizes as 1 MiB of 32-bit memory.
        ecam_write(0, edu, 0x10, 0xffffffff);
        EXPECT_EQ(ecam_read(0, edu, 0x10), 0xfff00000u);
        ecam_write(0, edu, 0x10, (uint32_t)(kMmio32 + 0x100000));
        // Not decoded before memory space is enabled.
        EXPECT_NE(mmio_read(kMmio32 + 0x100000, 4), 0x010000edu);
        ecam_write(0, edu, 0x04, 0x0002, 2);
        EXPECT_EQ(mmio_read(kMmio32 + 0x100000, 4), 0x010000edu);  // the card's ID register
        mmio_write(kMmio32 + 0x100004, 0x5a5a5a5a, 4);
        EXPECT_EQ(mmio_read(kMmio32 + 0x100004, 4), 0xa5a5a5a5u);  // it inverts what it got
        // Where no BAR is mapped: all ones only with unmapped accesses allowed.
        uint64_t hole = mmio_read(kMmio32 + 0x300000, 4);
        if (unmapped[0] == 't') {
            EXPECT_EQ(hole, 0xffffffffu);
        } else {
            EXPECT_NE(hole, 0xffffffffu);
        }
        // Moved, the BAR leaves its old place.
        ecam_write(0, edu, 0x10, (uint32_t)(kMmio32 + 0x200000));
        EXPECT_EQ(mmio_read(kMmio32 + 0x200000, 4), 0x010000edu);
        EXPECT_NE(mmio_read(kMmio32 + 0x100000, 4), 0x010000edu);
        // Only the window shows PCI memory: a BAR on the ECAM window or on
        // RAM hides neither, and the last MiB of the window still decodes.
        struct {
            uint32_t bar;
            bool seen;
        } places[] = {{(uint32_t)kEcam, false}, {0x00100000, false}, {0xDFF00000, true}};
        for (const auto &p : places) {
            SCOPED_TRACE(p.bar);
            mem_write(0x100000, {0x11, 0x22, 0x33, 0x44});
            ecam_write(0, edu, 0x10, p.bar);
            EXPECT_EQ(ecam_read(0, 0, 0x00), 0x00081b36u);
            EXPECT_EQ(mmio_read(0x100000, 4), 0x44332211u);
            EXPECT_EQ(mmio_read(p.bar, 4) == 0x010000edu, p.seen);
        }
        stop_engine();
    }
}

// A card in slot s raising INTA drives line (0 + s) mod 4, wired to GSI
// 12 + line. The board keeps its four lines whatever a -global says.
TEST_F(GpexYtest, IntxSwizzle)
{
    ASSERT_TRUE(start_microvm({"-global", "gpex-pcihost.num-irqs=2", "-device", "edu,addr=3", "-device",
                               "edu,addr=5", "-device", "edu,addr=8"}))
        << errors_;
    ASSERT_EQ(cmd("irq_intercept_in ioapic"), "OK");
    struct {
        int slot;
        const char *gsi;
    } cases[] = {{3, "15"}, {5, "13"}, {8, "12"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        uint64_t bar = kMmio32 + (uint64_t)c.slot * 0x100000;
        ecam_write(0, c.slot << 3, 0x10, (uint32_t)bar);
        ecam_write(0, c.slot << 3, 0x04, 0x0002, 2);
        EXPECT_EQ(irqs_of("writel " + hex(bar + 0x60) + " 0x1"),
                  std::vector<std::string>{std::string("IRQ raise ") + c.gsi});
        EXPECT_EQ(irqs_of("writel " + hex(bar + 0x64) + " 0x1"),
                  std::vector<std::string>{std::string("IRQ lower ") + c.gsi});
    }
    // With INTx disabled in the command register the line stays low.
    uint64_t bar = kMmio32 + 3 * 0x100000;
    ecam_write(0, 3 << 3, 0x04, 0x0402, 2);
    EXPECT_TRUE(irqs_of("writel " + hex(bar + 0x60) + " 0x1").empty());
}

// DSL without comments and white space, so that the checks do not depend
// on how iasl lays it out.
std::string compact(const std::string &dsl)
{
    std::string out;
    for (size_t i = 0; i < dsl.size(); i++) {
        if (dsl.compare(i, 2, "//") == 0) {
            i = dsl.find('\n', i);
            if (i == std::string::npos) break;
        } else if (dsl.compare(i, 2, "/*") == 0) {
            i = dsl.find("*/", i);
            if (i == std::string::npos) break;
            i++;
        } else if (!isspace((unsigned char)dsl[i])) {
            out += dsl[i];
        }
    }
    return out;
}

TEST_F(GpexYtest, DsdtDescribesTheHost)
{
    if (!have_iasl()) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed";
    }
    struct {
        std::vector<std::string> devices;
        const char *last_bus;  // of PCI0's bus-number range, and its length
        bool expander;
    } cases[] = {
        {{}, "0x00FF,0x0000,0x0100", false},
        {{"-device", "pxb-pcie,id=pxb1,bus_nr=0x80,addr=4"}, "0x007F,0x0000,0x0080", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expander ? "expander at bus 0x80" : "no expander");
        ASSERT_TRUE(start_microvm(c.devices)) << errors_;
        std::string dsl = microvm_dsdt();
        ASSERT_FALSE(dsl.empty());
        std::string pci0 = compact(dsl_device(dsl, "PCI0"));
        ASSERT_FALSE(pci0.empty()) << dsl;
        const std::string expect[] = {
            "Name(_HID,\"PNP0A08\")",
            "Name(_CID,\"PNP0A03\")",
            "Name(_SEG,Zero)",
            "Name(_BBN,Zero)",
            "Name(_STR,Unicode(\"PCIe0Device\"))",
            "Name(_CCA,One)",
            "Method(_CBA,0,NotSerialized){Return(0xE0000000)}",
            std::string("WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,") + c.last_bus,
            "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,0x00000000,"
            "0xC0000000,0xDFFFFFFF,0x00000000,0x20000000",
            // Slot 0 INTA and slot 3 INTB both go to link L000.
            "Package(0x04){0xFFFF,Zero,L000,Zero}",
            "Package(0x04){0x0003FFFF,One,L000,Zero}",
            "Package(0x04){0x0003FFFF,0x03,L002,Zero}",
            "Method(_OSC,4,NotSerialized)",
            // Configuration preservation off: function 0 answers "none".
            "Method(_DSM,4,NotSerialized){If((Arg0==ToUUID(\"e5c937d0-3553-4d7a-9117-ea4d19c3434d\")))"
            "{If((Arg2==Zero)){Return(Buffer(One){0x00})}}Return(Buffer(One){0x00})}",
        };
        for (const std::string &e : expect) {
            EXPECT_NE(pci0.find(e), std::string::npos) << e << "\n" << pci0;
        }
        EXPECT_EQ(pci0.find("DWordIO"), std::string::npos) << pci0;
        // The ECAM window is the motherboard's.
        std::string res0 = compact(dsl_device(dsl, "RES0"));
        EXPECT_NE(res0.find("Name(_HID,\"PNP0C02\")"), std::string::npos) << res0;
        EXPECT_NE(res0.find("0x00000000E0000000,0x00000000EFFFFFFF,0x0000000000000000,0x0000000010000000"),
                  std::string::npos)
            << res0;
        // Four links on GSIs 12-15 (one I/O APIC), outside the host device.
        for (int i = 0; i < 4; i++) {
            std::string link = compact(dsl_device(dsl, "L00" + std::to_string(i)));
            ASSERT_FALSE(link.empty()) << dsl;
            std::string irq = "Interrupt(ResourceConsumer,Level,ActiveHigh,Exclusive,,,){0x0000000" +
                              std::string(1, "CDEF"[i]) + ",}";
            EXPECT_NE(link.find("Name(_HID,EisaId(\"PNP0C0F\"))"), std::string::npos) << link;
            EXPECT_NE(link.find("Name(_PRS,ResourceTemplate(){" + irq + "})"), std::string::npos) << link;
            EXPECT_NE(link.find("Name(_CRS,ResourceTemplate(){" + irq + "})"), std::string::npos) << link;
            EXPECT_NE(link.find("Method(_SRS,1,NotSerialized)"), std::string::npos) << link;
        }
        EXPECT_EQ(pci0.find("Device(L00"), std::string::npos) << pci0;
        std::string pc80 = compact(dsl_device(dsl, "PC80"));
        EXPECT_EQ(!pc80.empty(), c.expander) << dsl;
        if (c.expander) {
            EXPECT_NE(pc80.find("Name(_BBN,0x80)"), std::string::npos) << pc80;
            EXPECT_NE(pc80.find("Name(_STR,Unicode(\"pxbDevice\"))"), std::string::npos) << pc80;
            EXPECT_NE(pc80.find("Package(0x04){0xFFFF,Zero,L800,Zero}"), std::string::npos) << pc80;
            EXPECT_FALSE(dsl_device(dsl, "L800").empty()) << dsl;
        }
        stop_engine();
    }
}

}  // namespace
