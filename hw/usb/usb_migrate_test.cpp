// A machine with the front end's xHCI and tablet and a usb-storage disk on
// a qcow2 image, saved with "migrate" to a file in the middle of the test
// guest's write-and-verify rounds on that disk and restored with -incoming
// in a new engine: the rounds finish with every read-back matching, the
// tablet still delivers absolute moves and a click, and the image holds
// what the guest last read from the disk.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

// The sum of the first 8 MiB of the qcow2 image FILE.
std::string image_md5(const std::string &file)
{
    BlockBackend *blk = open_image_over_file(file, false, &error_abort);
    std::vector<char> buf(8 << 20);
    EXPECT_EQ(blk_pread(blk, 0, (int64_t)buf.size(), buf.data()), 0);
    blk_unref(blk);
    g_autofree char *sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, (const guchar *)buf.data(), buf.size());
    return sum;
}

// The lines of the restored guest's console about its USB devices and
// disks, for failure messages.
std::string usb_lines(const std::string &serial)
{
    std::string out;
    std::istringstream lines(serial);
    std::string l;
    while (std::getline(lines, l)) {
        if (l.find("usb") != std::string::npos || l.find("sd") != std::string::npos ||
            l.find("xhci") != std::string::npos || l.find("ORVIK") != std::string::npos) {
            out += l + "\n";
        }
    }
    return out;
}

TEST(UsbMigrate, RestoredGuestKeepsItsUsbDiskAndTablet)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    test_main_ctx();
    bdrv_init();
    char *scratch = g_dir_make_tmp("usb-migrate-XXXXXX", nullptr);
    ASSERT_NE(scratch, nullptr);
    std::string dir = scratch;
    std::string img = dir + "/disk.qcow2", state = dir + "/state";
    create_qcow2_image(img, 64 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-m", "256", "-device", "yavo-xhci,id=usb", "-device", "usb-tablet,bus=usb.0",
                        "-drive", "file=" + img + ",format=qcow2,if=none,id=ud0",
                        "-device", "usb-storage,bus=usb.0,drive=ud0"};
    boot.append = "usbcore.autosuspend=-1 orvik.modules=evdev,xhci-pci,usbhid,hid-generic,usb-storage,sd_mod "
                  "orvik.usb-devices=2 orvik.check=usb-storage,storage-loop,desktop-input orvik.rounds=16 orvik.seed=3";

    {
        std::string serial = dir + "/serial-source.txt";
        GuestSerialFollower follow(dir, serial);
        EngineProcess source(guest_kit_engine_args(kit, boot, serial), dir + "/source");
        source.negotiate();
        ASSERT_TRUE(follow.wait(source, "ORVIK-LOOP 2")) << follow.text();
        // Stopped in the middle of the rounds (a live save could end after
        // the last one on a busy host), with whatever disk transfer was in
        // flight.
        ASSERT_EQ(source.request(R"({"execute": "stop"})"), R"({"return": {}})");
        ASSERT_EQ(source.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + state + "\"}}"),
                  R"({"return": {}})");
        std::string status = engine_wait_migration(source);
        ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
        EXPECT_EQ(source.quit(), 0);
    }

    std::string serial = dir + "/serial-restored.txt";
    GuestSerialFollower follow(dir, serial);
    std::vector<std::string> args = guest_kit_engine_args(kit, boot, serial);
    args.insert(args.end(), {"-incoming", "file:" + state});
    EngineProcess restored(args, dir + "/restored");
    restored.negotiate();
    std::string status = engine_wait_incoming(restored);
    // Saved while stopped, it waits to be continued.
    ASSERT_NE(status.find("\"paused\""), std::string::npos) << status;
    ASSERT_EQ(restored.request(R"({"execute": "cont"})"), R"({"return": {}})");
    ASSERT_TRUE(follow.wait(restored, "ORVIK-DESKTOP-INPUT-READY")) << follow.text();
    for (const char *event : {R"({"type": "abs", "data": {"axis": "x", "value": 12000}}, )"
                              R"({"type": "abs", "data": {"axis": "y", "value": 3000}})",
                              R"({"type": "btn", "data": {"down": true, "button": "left"}})",
                              R"({"type": "btn", "data": {"down": false, "button": "left"}})",
                              R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}})",
                              R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}})"}) {
        EXPECT_EQ(restored.request(std::string(R"({"execute": "input-send-event", "arguments": {"events": [)") +
                                   event + "]}}"),
                  R"({"return": {}})");
    }
    ASSERT_TRUE(follow.wait(restored, "ORVIK-KIT-DONE")) << follow.text();
    GuestFacts f = guest_facts_parse(follow.text());
    EXPECT_EQ(f.serial.find("ORVIK-KIT-READY"), std::string::npos) << "the restored guest started again";
    EXPECT_NE(f.serial.find("ORVIK-LOOP "), std::string::npos) << "no disk round after the restore";
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    EXPECT_EQ(f.fact("loop-bad-sda"), "0") << usb_lines(f.serial);
    std::vector<std::string> tablet = f.sections["tablet-events"];
    for (const char *want : {"3 0 12000", "3 1 3000", "1 272 1", "1 272 0"}) {
        EXPECT_NE(std::find(tablet.begin(), tablet.end(), want), tablet.end()) << want << "\n" << f.tail();
    }
    std::string sum = f.fact("loop-md5-sda");
    EXPECT_EQ(restored.quit(), 0);
    EXPECT_EQ(image_md5(img), sum) << f.tail();
    remove_scratch_dir(scratch);
}

}  // namespace
