// A microvm guest (ACPI on: the GED and two I/O APICs, a disk on the first
// virtio-mmio transport) saved with "migrate" to a file in the middle of
// its disk rounds and restored with -incoming in a fresh engine: the
// rounds go on, every one reads back what it wrote, and the guest's
// power-off still goes through the GED.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(MicrovmMigrate, GuestKeepsItsDiskAcrossSaveAndRestore)
{
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/microvm-migrate-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, state = dir + "/state", img = dir + "/disk.raw";
    std::filesystem::resize_file((std::ofstream(img), img), 16 << 20);
    GuestKitBoot boot;
    boot.machine = "microvm";
    boot.engine_args = {"-accel", "tcg", "-cpu", "max", "-m", "256", "-L", "/usr/share/seabios",
                        "-drive", "file=" + img + ",if=none,id=d0,format=raw", "-device",
                        "virtio-blk-device,drive=d0"};
    // No timing leaf and no PIT under hardware-reduced ACPI: the kernel
    // takes the TSC rate (the engine's clock, 1 GHz) from here.
    boot.append = "tsc_early_khz=1000000 orvik.check=microvm,storage-loop orvik.rounds=12";
    boot.marker = "";
    std::string source_text;
    {
        std::string serial = dir + "/serial-source.txt";
        GuestSerialFollower follow(dir, serial);
        EngineProcess source(guest_kit_engine_args(kit, boot, serial), dir);
        source.negotiate();
        ASSERT_TRUE(follow.wait(source, "ORVIK-LOOP 2")) << follow.text();
        std::string status = engine_migrate(source, "file:" + state);
        ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
        EXPECT_EQ(source.quit(), 0);
        guest_kit_read_file(serial, &source_text);
    }
    std::string serial = dir + "/serial-restored.txt";
    GuestSerialFollower follow(dir, serial);
    std::vector<std::string> args = guest_kit_engine_args(kit, boot, serial);
    args.push_back("-incoming");
    args.push_back("file:" + state);
    EngineProcess restored(args, dir);
    restored.negotiate();
    ASSERT_TRUE(follow.wait(restored, "ORVIK-KIT-DONE")) << follow.text();
    std::string text = follow.text();
    EXPECT_EQ(text.find("ORVIK-KIT-READY"), std::string::npos) << "restored, not rebooted";
    EXPECT_NE(text.find("ORVIK-LOOP 12"), std::string::npos) << "rounds ran after the restore: " << text;
    text = source_text + text;
    EXPECT_NE(text.find("ORVIK-FACT loop-bad-vda=0"), std::string::npos) << text;
    EXPECT_EQ(text.find("ORVIK-KIT-ERROR"), std::string::npos) << text;
    // The guest powers off through the GED: the engine ends by itself.
    EXPECT_NE(restored.event("SHUTDOWN").find("guest-shutdown"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
