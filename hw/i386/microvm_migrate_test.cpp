// A microvm guest (ACPI on: the GED and two I/O APICs, a disk on the first
// virtio-mmio transport) saved with "migrate" to a file in the middle of
// its disk rounds and restored with -incoming in a fresh engine: every
// round runs once across the two engines and reads back what it wrote,
// and the guest's power-off still goes through the GED.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/guest-kit/guest_migrate.h"
#include "system/engine_test_util.h"

namespace {

TEST(MicrovmMigrate, GuestKeepsItsDiskAcrossSaveAndRestore)
{
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("microvm-migrate");
    std::string dir = tmp.path, img = dir + "/disk.raw";
    std::filesystem::resize_file((std::ofstream(img), img), 16 << 20);
    GuestKitBoot boot;
    boot.machine = "microvm";
    boot.engine_args = {"-accel", "tcg", "-cpu", "max", "-m", "256", "-L", "/usr/share/seabios",
                        "-drive", "file=" + img + ",if=none,id=d0,format=raw", "-device",
                        "virtio-blk-device,drive=d0"};
    // No timing leaf and no PIT under hardware-reduced ACPI: the kernel
    // takes the TSC rate (the engine's clock, 1 GHz) from here.
    boot.append = "tsc_early_khz=1000000 orvik.check=microvm,storage-loop orvik.rounds=30";
    boot.marker = "";
    GuestMigrateRun run{dir, "ORVIK-LOOP 2"};
    std::string saved;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run, &saved));
    GuestFacts f;
    // The guest powers off through the GED after its checks: the engine
    // ends by itself.
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f, [](EngineProcess &restored,
                                                                       GuestSerialFollower &) {
        EXPECT_NE(restored.event("SHUTDOWN").find("guest-shutdown"), std::string::npos);
    }));
    // (The save came before the checks' end: guest_migrate_save checks it.)
    EXPECT_TRUE(guest_migrate_rounds_once(saved + f.serial, 30));
    GuestFacts all = guest_facts_parse(saved + f.serial);
    EXPECT_EQ(all.fact("loop-bad-vda"), "0") << all.tail();
    EXPECT_TRUE(all.errors.empty()) << all.tail();
}

}  // namespace
