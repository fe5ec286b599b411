// The microvm board as users start it: its options and start-up refusals
// (the ACPI-off default firmware is not shipped), and a boot of the test
// guest with ACPI on whose console is the board's ISA serial port, and one
// per virtio-mmio layout with a disk behind the "LNRO0005" transport.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

const char *const kSeabios = "/usr/share/seabios";

TEST(MicrovmEngine, OptionsAndRefusals)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;  // whole standard error when status is 1
    } cases[] = {
        // Without ACPI the default firmware is qboot.rom, which is not here.
        {{"-machine", "microvm,acpi=off"}, 1, "yavo: could not load PC BIOS 'qboot.rom'\n"},
        {{"-machine", "microvm,rtc=maybe", "-L", kSeabios},
         1,
         "orvik: Parameter 'rtc' does not accept value 'maybe'\n"},
        {{"-machine", "microvm,acpi=off", "-bios", "/usr/share/seabios/bios-microvm.bin"}, 0, nullptr},
        {{"-machine", "microvm", "-L", kSeabios}, 0, nullptr},
        {{"-machine", "microvm,ioapic2=off,rtc=off,isa-serial=off,pit=off,pic=off", "-L", kSeabios},
         0,
         nullptr},
        {{"-machine", "microvm", "-m", "4G", "-L", kSeabios}, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-accel", "ytest", "-nodefaults", "-display", "none",
                                         "-ymp", "stdio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        std::string err;
        engine_run_batch(args, "{\"execute\": \"ymp_capabilities\"}\n{\"execute\": \"quit\"}\n",
                         &status, &err);
        EXPECT_EQ(status, c.status) << c.args[1] << ": " << err;
        if (c.status) {
            EXPECT_EQ(err, c.message) << c.args[1];
        }
    }
}

// ACPI on, two I/O APICs, the GED: the kernel's console on the ISA serial
// port carries the kit's markers, it finds the GED and both I/O APICs, and
// its power-off goes through the GED's sleep register.
TEST(MicrovmGuest, BootsWithAcpi)
{
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "microvm";
    boot.engine_args = {"-accel", "tcg", "-cpu", "max", "-m", "512", "-smp", "2", "-L", kSeabios};
    // The translator offers no timing leaf and hardware-reduced ACPI has no
    // PIT: the kernel takes the TSC rate (the engine's clock, 1 GHz) from here.
    boot.append = "tsc_early_khz=1000000 orvik.check=microvm";
    GuestFacts facts = guest_kit_boot(kit, boot);
    ASSERT_TRUE(facts.ready) << facts.tail();
    ASSERT_TRUE(facts.done) << facts.tail();
    EXPECT_EQ(facts.fact("acpi-ged"), "1") << facts.tail();
    EXPECT_EQ(facts.fact("ioapics"), "2") << facts.tail();
    EXPECT_FALSE(facts.hung) << facts.tail();
}

// A virtio disk on the first transport (GSI 24, pin 0 of the second I/O
// APIC) in each layout: SeaBIOS drives it before the kernel, whose initrd
// must stay clear of the firmware's rings; virtio_mmio binds the ACPI
// device, and the guest's pattern reaches the image.
TEST(MicrovmGuest, VirtioDiskInEachLayout)
{
    GUEST_KIT_OR_SKIP(kit);
    for (const char *legacy : {"on", "off"}) {
        SCOPED_TRACE(std::string("force-legacy=") + legacy);
        EngineTestDir tmp("microvm-disk");
        std::string img = tmp.path + "/vda.raw";
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        GuestKitBoot boot;
        boot.machine = "microvm";
        boot.engine_args = {"-accel", "tcg", "-cpu", "max", "-m", "512", "-L", kSeabios,
                            "-global", std::string("virtio-mmio.force-legacy=") + legacy,
                            "-drive", "file=" + img + ",if=none,id=d0,format=raw",
                            "-device", "virtio-blk-device,drive=d0"};
        boot.append = "tsc_early_khz=1000000 orvik.check=microvm";
        GuestFacts facts = guest_kit_boot(kit, boot);
        ASSERT_TRUE(facts.done) << facts.tail();
        EXPECT_TRUE(facts.errors.empty()) << facts.tail();
        EXPECT_EQ(facts.fact("mmio-bound"), "1") << facts.tail();
        EXPECT_EQ(facts.fact("mmio-bound-LNRO0005:00"), "LNRO0005") << facts.tail();
        EXPECT_EQ(facts.fact("vda-size"), std::to_string((8 << 20) / 512));
        // Feature bit 32 (VERSION_1) only in the version 2 layout.
        std::string features = facts.fact("vda-features");
        ASSERT_GT(features.size(), 32u) << facts.tail();
        EXPECT_EQ(features[32], legacy[1] == 'n' ? '0' : '1') << features;
        EXPECT_FALSE(facts.fact("vda-pattern-md5").empty());
        EXPECT_EQ(facts.fact("vda-readback-md5"), facts.fact("vda-pattern-md5")) << facts.tail();
        std::string want = "ORVIK-MICROVM-vda\n";
        std::string got(want.size(), '\0');
        fd = open(img.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, got.data(), got.size(), 16 * 65536), (ssize_t)got.size());
        close(fd);
        EXPECT_EQ(got, want);
    }
}

// "pcie=on": the kernel finds the generic PCIe host in the DSDT (PCI0,
// ECAM from _CBA), gives two virtio disks BARs in the 32-bit window, and
// both carry the guest's pattern: the first by INTx through the host's
// link devices (GSIs 16-19 with the second I/O APIC), the second by MSI-X.
// The card list in the guest is the host's function 00.0 and the disks.
TEST(MicrovmGuest, PcieHostWithDisks)
{
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("microvm-pcie");
    std::vector<std::string> args = {"-accel", "tcg", "-cpu", "max", "-m", "512", "-L", kSeabios};
    const char *const disks[] = {"vectors=0,addr=3", "addr=4"};
    for (int i = 0; i < 2; i++) {
        std::string img = tmp.path + "/d" + std::to_string(i) + ".raw";
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        std::string id = "d" + std::to_string(i);
        args.insert(args.end(), {"-drive", "file=" + img + ",if=none,id=" + id + ",format=raw", "-device",
                                 "virtio-blk-pci,drive=" + id + "," + disks[i]});
    }
    GuestKitBoot boot;
    boot.machine = "microvm,pcie=on";
    boot.engine_args = args;
    boot.append = "tsc_early_khz=1000000 orvik.modules=virtio_pci orvik.check=microvm,pci-resources,facts";
    GuestFacts facts = guest_kit_boot(kit, boot);
    ASSERT_TRUE(facts.done) << facts.tail();
    EXPECT_TRUE(facts.errors.empty()) << facts.tail();
    std::vector<std::string> addrs;
    for (const GuestPciDevice &d : facts.pci) {
        char vendor[8];
        snprintf(vendor, sizeof vendor, "%04x", d.vendor);
        addrs.push_back(d.address + " " + vendor + (d.vendor == 0x1b36 && d.device == 8 ? " gpex-root" : ""));
    }
    EXPECT_EQ(addrs, (std::vector<std::string>{"0000:00:00.0 1b36 gpex-root", "0000:00:03.0 1af4",
                                               "0000:00:04.0 1af4"}));
    // Every memory BAR the kernel assigned lies in the 32-bit window, or
    // (64-bit prefetchable) in the top quarter of the 40-bit address space.
    int low_bars = 0, high_bars = 0;
    for (const std::string &line : facts.sections["pci-resources"]) {
        char addr[32];
        unsigned index;
        unsigned long long start, end, flags;
        if (sscanf(line.c_str(), "%31s %u %llx %llx %llx", addr, &index, &start, &end, &flags) != 5 ||
            !(flags & 0x200) || index > 5) {
            continue;
        }
        bool low = start >= 0xC0000000ull && end <= 0xDFFFFFFFull;
        bool high = start >= 0xC000000000ull && end <= 0xFFFFFFFFFFull;
        EXPECT_TRUE(low || high) << line;
        (low ? low_bars : high_bars)++;
    }
    // Each disk's 64-bit BAR, and the MSI-X table of the second.
    EXPECT_EQ(high_bars, 2) << facts.section_text("pci-resources");
    EXPECT_GE(low_bars, 1) << facts.section_text("pci-resources");
    for (const char *d : {"vda", "vdb"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(facts.fact(std::string(d) + "-size"), std::to_string((8 << 20) / 512)) << facts.tail();
        EXPECT_FALSE(facts.fact(std::string(d) + "-pattern-md5").empty());
        EXPECT_EQ(facts.fact(std::string(d) + "-readback-md5"), facts.fact(std::string(d) + "-pattern-md5"));
    }
    // Slot 3's INTA is output 3 of the host, GSI 16 + 3, level-triggered;
    // the second disk's requests come by message. Both took interrupts.
    bool intx = false, msix = false;
    for (const std::string &line : facts.sections["interrupts"]) {
        unsigned irq;
        unsigned long count;
        char chip[32], pin[32], name[32];
        if (sscanf(line.c_str(), " %u: %lu %31s %31s %31s", &irq, &count, chip, pin, name) != 5 || !count) {
            continue;
        }
        intx |= std::string(chip) == "IO-APIC" && std::string(pin) == "19-fasteoi" && std::string(name) == "virtio0";
        msix |= std::string(chip) == "PCI-MSI" && std::string(name) == "virtio1-req.0";
    }
    EXPECT_TRUE(intx) << facts.section_text("interrupts");
    EXPECT_TRUE(msix) << facts.section_text("interrupts");
    EXPECT_FALSE(facts.hung) << facts.tail();
}

}  // namespace
