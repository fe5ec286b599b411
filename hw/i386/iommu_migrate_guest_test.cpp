// A VT-d guest with translation on is saved in the middle of its disk
// rounds and restored in a fresh engine: its disk still reads back what it
// wrote and no DMA remapping fault is logged. A default AMD-Vi unit (no
// "pci-id") refuses the save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/guest-kit/guest_migrate.h"

namespace {

TEST(IommuMigrateGuest, VtdGuestKeepsItsDiskAcrossSaveAndRestore)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("iommu-migrate");
    std::string dir = tmp.path, img = dir + "/disk.raw";
    std::filesystem::resize_file((std::ofstream(img), img), 16 << 20);
    GuestKitBoot boot{machine,
                      {"-m", "256", "-device", "intel-iommu,intremap=on", "-drive",
                       "file=" + img + ",if=none,id=d0,format=raw", "-device", "ide-hd,drive=d0,bus=ide.0"},
                      // no_timer_check: on a starved host the kernel's boot-time
                      // count of timer ticks through the remapped IOAPIC can
                      // come up short and it panics; the timer is not what
                      // this test is about.
                      "intel_iommu=on no_timer_check orvik.check=storage-loop,iommu orvik.rounds=30",
                      ""};
    GuestMigrateRun run{dir, "ORVIK-LOOP 2"};
    std::string saved;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run, &saved));
    GuestFacts f;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f));
    // (The save came before the checks' end: guest_migrate_save checks it.)
    EXPECT_TRUE(guest_migrate_rounds_once(saved + f.serial, 30));
    GuestFacts all = guest_facts_parse(saved + f.serial);
    EXPECT_EQ(all.fact("loop-bad-sda"), "0") << all.tail();
    EXPECT_EQ(all.fact("dmar-faults"), "0") << all.tail();
    EXPECT_TRUE(all.errors.empty()) << all.tail();
}

TEST(IommuMigrateGuest, DefaultAmdViBlocksMigration)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    EngineTestDir tmp("iommu-migrate");
    std::string dir = tmp.path;
    EngineProcess engine({"-machine", machine, "-S", "-accel", "tcg", "-display", "none", "-nodefaults",
                          "-device", "amd-iommu", "-ymp", "stdio"},
                         dir);
    engine.negotiate();
    std::string reply = engine_migrate(engine, "file:" + dir + "/state");
    EXPECT_EQ(reply.find("\"completed\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("amd-iommu"), std::string::npos) << reply;
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
