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

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

// The sum of the first 8 MiB of the qcow2 image FILE, read through the
// block layer.
std::string image_md5(const std::string &file)
{
    BlockBackend *blk = open_image_over_file(file, false, &error_abort);
    std::vector<char> buf(8 << 20);
    EXPECT_EQ(blk_pread(blk, 0, (int64_t)buf.size(), buf.data()), 0);
    blk_unref(blk);
    g_autofree char *sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, (const guchar *)buf.data(), buf.size());
    return sum;
}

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
    std::string piix = dir + "/piix.qcow2", ahci = dir + "/ahci.qcow2", state = dir + "/state";
    create_qcow2_image(piix, 64 << 20);
    create_qcow2_image(ahci, 64 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-m", "256", "-device", "ich9-ahci,id=sata",
                        "-drive", "file=" + piix + ",format=qcow2,if=none,id=d0", "-device", "ide-hd,drive=d0,bus=ide.0,unit=0",
                        "-drive", "file=" + ahci + ",format=qcow2,if=none,id=d1", "-device", "ide-hd,drive=d1,bus=sata.0"};
    boot.append = "orvik.check=storage-loop orvik.disks=2 orvik.rounds=24 orvik.seed=5";

    {
        std::string serial = dir + "/serial-source.txt";
        GuestSerialFollower follow(dir, serial);
        EngineProcess source(guest_kit_engine_args(kit, boot, serial), dir + "/source");
        source.negotiate();
        ASSERT_TRUE(follow.wait(source, "ORVIK-LOOP 4")) << follow.text();
        // A live save: the guest goes on writing while its RAM goes out.
        ASSERT_EQ(source.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}"),
                  R"({"return": {}})");
        std::string status = engine_wait_migration(source);
        ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
        EXPECT_EQ(follow.text().find("ORVIK-KIT-DONE"), std::string::npos) << "the rounds ended before the save";
        EXPECT_EQ(source.quit(), 0);
    }

    std::string serial = dir + "/serial-restored.txt";
    GuestSerialFollower follow(dir, serial);
    std::vector<std::string> args = guest_kit_engine_args(kit, boot, serial);
    args.insert(args.end(), {"-incoming", "file:" + state});
    EngineProcess restored(args, dir + "/restored");
    restored.negotiate();
    std::string status = engine_wait_incoming(restored);
    // Saved while running, it runs on.
    ASSERT_NE(status.find("\"running\""), std::string::npos) << status;
    ASSERT_TRUE(follow.wait(restored, "ORVIK-KIT-DONE")) << follow.text();
    GuestFacts f = guest_facts_parse(follow.text());
    EXPECT_EQ(f.serial.find("ORVIK-KIT-READY"), std::string::npos) << "the restored guest started again";
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    std::set<std::string> sums;
    for (const char *name : {"sda", "sdb"}) {
        EXPECT_EQ(f.fact(std::string("loop-bad-") + name), "0") << name << "\n" << f.tail();
        sums.insert(f.fact(std::string("loop-md5-") + name));
    }
    EXPECT_EQ(restored.quit(), 0);
    // Both images hold what the guest read last, after quit without a
    // flush from the guest.
    EXPECT_EQ(sums.count(image_md5(piix)), 1u) << f.tail();
    EXPECT_EQ(sums.count(image_md5(ahci)), 1u) << f.tail();
    remove_scratch_dir(scratch);
}

}  // namespace
