// A kit guest saved mid-run with "migrate" to a file and restored in a
// fresh engine with -incoming goes on counting where it stopped, on each
// PC board: the devices it uses (CPU, timers, interrupt controllers, the
// serial port, RAM) come back as they were.
#include <gtest/gtest.h>

#include <regex>

#include "tests/guest-kit/guest_migrate.h"
#include "system/engine_test_util.h"

namespace {

int last_tick(const std::string &text) { return (int)guest_migrate_last_count(text, "ORVIK-TICK"); }

// The guest writes while the save runs: each page it writes after the
// save took the page's bit must go out again (under the translator, stores
// through not-dirty entries record the page), or the restored guest runs
// on stale memory.
class GuestKitMigrate : public ::testing::TestWithParam<const char *> {};

TEST_P(GuestKitMigrate, RestoredGuestKeepsCounting)
{
    std::string machine = guest_kit_engine_machine(GetParam());
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    std::string gap = guest_kit_firmware_gap(machine);
    if (!gap.empty()) {
        GTEST_SKIP() << gap;
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-migrate");
    std::string dir = tmp.path;
    GuestKitBoot boot{machine, {"-accel", "tcg", "-cpu", "max", "-m", "256"}, "orvik.check=tick", ""};

    GuestMigrateRun run{dir, "ORVIK-TICK 3"};
    std::string saved;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run, &saved));
    // Two ticks past the last one saved: counted after the restore.
    run.until = "ORVIK-TICK " + std::to_string(last_tick(saved) + 2);
    GuestFacts f;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f));
    EXPECT_EQ(f.serial.find("ORVIK-TICK 1\n"), std::string::npos) << f.serial;
}

INSTANTIATE_TEST_SUITE_P(Boards, GuestKitMigrate, ::testing::Values("pc-i440fx", "pc-q35"),
                         [](const auto &info) { return std::string(info.param[3] == 'q' ? "Q35" : "I440fx"); });

} // namespace
