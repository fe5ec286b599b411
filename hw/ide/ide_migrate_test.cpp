// A machine saved with "migrate" to a file in the middle of the test
// guest's write-and-verify rounds (`storage-loop` check) on a PIIX disk
// (bus-master DMA) and an AHCI disk, and restored with -incoming in a new
// engine over the same images, finishes the rounds: every read-back
// matches, and the images hold what the guest last read from its disks.

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_migrate_image.h"

namespace {

TEST(IdeMigrate, RestoredGuestFinishesItsDiskRounds)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    test_main_ctx();
    bdrv_init();
    char *scratch = g_dir_make_tmp("ide-migrate-XXXXXX", nullptr);
    ASSERT_NE(scratch, nullptr);
    std::string dir = scratch;
    std::string piix = dir + "/piix.qcow2", ahci = dir + "/ahci.qcow2";
    create_qcow2_image(piix, 64 << 20);
    create_qcow2_image(ahci, 64 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-m", "256", "-device", "ich9-ahci,id=sata",
                        "-drive", "file=" + piix + ",format=qcow2,if=none,id=d0", "-device", "ide-hd,drive=d0,bus=ide.0,unit=0",
                        "-drive", "file=" + ahci + ",format=qcow2,if=none,id=d1", "-device", "ide-hd,drive=d1,bus=sata.0"};
    boot.append = "orvik.check=storage-loop orvik.disks=2 orvik.rounds=24 orvik.seed=5";

    GuestMigrateRun run{dir, "ORVIK-LOOP 4"};
    // A live save: the guest goes on writing while its RAM goes out.
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run));
    GuestFacts f;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f));
    std::set<std::string> sums;
    for (const char *name : {"sda", "sdb"}) {
        EXPECT_EQ(f.fact(std::string("loop-bad-") + name), "0") << name << "\n" << f.tail();
        sums.insert(f.fact(std::string("loop-md5-") + name));
    }
    // Both images hold what the guest read last, after quit without a
    // flush from the guest.
    EXPECT_EQ(sums.count(guest_migrate_image_md5(piix)), 1u) << f.tail();
    EXPECT_EQ(sums.count(guest_migrate_image_md5(ahci)), 1u) << f.tail();
    remove_scratch_dir(scratch);
}

}  // namespace
