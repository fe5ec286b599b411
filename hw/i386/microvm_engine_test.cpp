// The microvm board as users start it: its options and start-up refusals
// (the ACPI-off default firmware is not shipped), and a boot of the test
// guest with ACPI on whose console is the board's ISA serial port, and one
// per virtio-mmio layout with a disk behind the "LNRO0005" transport.
#include <fcntl.h>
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

}  // namespace
