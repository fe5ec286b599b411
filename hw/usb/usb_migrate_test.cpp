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

#include "tests/guest-kit/guest_migrate_image.h"

namespace {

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
    std::string img = dir + "/disk.qcow2";
    create_qcow2_image(img, 64 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-m", "256", "-device", "yavo-xhci,id=usb", "-device", "usb-tablet,bus=usb.0",
                        "-drive", "file=" + img + ",format=qcow2,if=none,id=ud0",
                        "-device", "usb-storage,bus=usb.0,drive=ud0"};
    boot.append = "usbcore.autosuspend=-1 orvik.modules=evdev,xhci-pci,usbhid,hid-generic,usb-storage,sd_mod "
                  "orvik.usb-devices=2 orvik.check=usb-storage,storage-loop,desktop-input orvik.rounds=16 orvik.seed=3";

    // Stopped in the middle of the rounds (a live save could end after the
    // last one on a busy host), with whatever disk transfer was in flight;
    // restored paused and continued.
    GuestMigrateRun run{dir, "ORVIK-LOOP 2", true};
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run));
    GuestFacts f;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &f, [](EngineProcess &restored,
                                                                       GuestSerialFollower &follow) {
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
    }));
    EXPECT_NE(f.serial.find("ORVIK-LOOP "), std::string::npos) << "no disk round after the restore";
    EXPECT_EQ(f.fact("loop-bad-sda"), "0") << usb_lines(f.serial);
    std::vector<std::string> tablet = f.sections["tablet-events"];
    for (const char *want : {"3 0 12000", "3 1 3000", "1 272 1", "1 272 0"}) {
        EXPECT_NE(std::find(tablet.begin(), tablet.end(), want), tablet.end()) << want << "\n" << f.tail();
    }
    EXPECT_EQ(guest_migrate_image_md5(img), f.fact("loop-md5-sda")) << f.tail();
    remove_scratch_dir(scratch);
}

}  // namespace
