// A Q35 machine with an NVMe controller and its "drive" namespace, saved
// with "migrate" to a file in the middle of the test guest's
// write-and-verify rounds (`nvme-loop` check) and restored with -incoming
// in a new engine over the same image, finishes the rounds: every
// read-back matches and the image holds what the guest last read. A
// controller with a second namespace refuses to be saved.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/guest-kit/guest_migrate_image.h"

namespace {

class NvmeMigrate : public ::testing::Test {
public:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        char *scratch = g_dir_make_tmp("nvme-migrate-XXXXXX", nullptr);
        ASSERT_NE(scratch, nullptr);
        dir_ = scratch;
        g_free(scratch);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(NvmeMigrate, RestoredGuestFinishesItsRounds)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    std::string img = dir_ + "/ns.qcow2";
    create_qcow2_image(img, 64 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = {"-m", "256", "-drive", "file=" + img + ",format=qcow2,if=none,id=d0",
                        "-device", "nvme,serial=MIG-1,drive=d0"};
    boot.append = "orvik.check=nvme-loop orvik.rounds=24 orvik.seed=3";
    // The guest is stopped before the save begins (the translator does
    // not record every page written during a live save).
    GuestMigrateRun run{dir_, "ORVIK-LOOP 4", true};
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run));
    GuestFacts f;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f));
    EXPECT_EQ(f.fact("loop-bad-nvme0n1"), "0") << f.tail();
    EXPECT_EQ(guest_migrate_image_md5(img), f.fact("loop-md5-nvme0n1")) << f.tail();
}

TEST_F(NvmeMigrate, TwoNamespacesRefuseToBeSaved)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    std::string img0 = dir_ + "/a.qcow2", img1 = dir_ + "/b.qcow2", state = dir_ + "/state";
    create_qcow2_image(img0, 16 << 20);
    create_qcow2_image(img1, 16 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = {"-m", "256",
                        "-drive", "file=" + img0 + ",format=qcow2,if=none,id=d0",
                        "-drive", "file=" + img1 + ",format=qcow2,if=none,id=d1",
                        "-device", "nvme,id=nv,serial=MIG-2,drive=d0", "-device", "nvme-ns,drive=d1"};
    boot.append = "orvik.check=nvme-loop orvik.nvme-ns=2 orvik.rounds=400 orvik.seed=3";
    std::string serial = dir_ + "/serial.txt";
    GuestSerialFollower follow(dir_, serial);
    EngineProcess source(guest_kit_engine_args(kit, boot, serial), dir_ + "/source");
    source.negotiate();
    ASSERT_TRUE(follow.wait(source, "ORVIK-LOOP 1")) << follow.text();
    ASSERT_EQ(source.request(R"({"execute": "stop"})"), R"({"return": {}})");
    ASSERT_EQ(source.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}"),
              R"({"return": {}})");
    std::string status = engine_wait_migration(source);
    EXPECT_NE(status.find("\"failed\""), std::string::npos) << status;
    EXPECT_NE(status.find("only one NVMe namespace is supported for migration"), std::string::npos) << status;
    EXPECT_EQ(source.quit(), 0);
}

TEST_F(NvmeMigrate, ControllerMemoryBufferRefusesMigration)
{
    std::string img = dir_ + "/c.qcow2", state = dir_ + "/state";
    create_qcow2_image(img, 16 << 20);
    EngineProcess engine({"-machine", "pc-q35-11.1", "-nodefaults", "-S", "-m", "128",
                          "-drive", "file=" + img + ",format=qcow2,if=none,id=d0",
                          "-device", "nvme,serial=CMB-1,drive=d0,cmb_size_mb=4", "-ymp", "stdio"},
                         dir_ + "/engine");
    engine.negotiate();
    std::string reply =
        engine.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}");
    if (reply.find("\"error\"") == std::string::npos) {
        reply = engine_wait_migration(engine);
    }
    EXPECT_NE(reply.find("Migration is not supported for CMB"), std::string::npos) << reply;
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
