// The guest kernel on pc-i440fx with every USB 1.1 controller the board can
// carry and an xHCI disk: the board's own PIIX3 UHCI (-usb) with a tablet,
// a PIIX4 UHCI with a mouse, an OHCI with a keyboard, and a usb-storage
// disk on a qcow2 image behind a yavo-xhci. uhci_hcd, ohci-pci, xhci_hcd,
// usbhid and usb-storage bind; the disk reads back the host's data and a
// block the guest writes is in the image after the engine ends.
#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kDiskSize = 4 << 20;

TEST(UsbGuest, I440fxUhciOhciAndXhciDisk)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    const std::string machine = "pc-i440fx-11.1";
    GUEST_KIT_OR_SKIP(kit);
    test_main_ctx();
    bdrv_init();
    char *scratch = g_dir_make_tmp("usb-pc-guest-XXXXXX", nullptr);
    ASSERT_NE(scratch, nullptr);
    std::string img = std::string(scratch) + "/disk.qcow2";
    create_qcow2_image(img, kDiskSize);
    std::vector<uint8_t> data(1 << 20);
    uint32_t x = 0x9e3779b9;
    for (uint8_t &b : data) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    {
        BlockBackend *blk = open_image_over_file(img, true, &error_abort);
        ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data()), 0);
        blk_unref(blk);
    }
    g_autofree gchar *want_md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, data.data(), data.size());

    GuestKitBoot boot{machine,
                      {"-m", "256", "-usb",
                       "-device", "piix4-usb-uhci,id=uhci4,addr=6",
                       "-device", "pci-ohci,id=ohci,addr=7",
                       "-device", "yavo-xhci,id=xhci,addr=8",
                       "-drive", "file=" + img + ",if=none,id=ud0,format=qcow2",
                       "-device", "usb-tablet,bus=usb-bus.0,port=1",
                       "-device", "usb-mouse,bus=uhci4.0,port=2",
                       "-device", "usb-kbd,bus=ohci.0,port=1",
                       "-device", "usb-storage,bus=xhci.0,drive=ud0"},
                      "usbcore.autosuspend=-1 orvik.usb-devices=4 orvik.check=usb-storage",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    std::string usb = f.section_text("usb-devices");
    for (const char *want : {"0627:0001 speed=12 product=YAVO USB Tablet hc=uhci_hcd",
                             "0627:0001 speed=12 product=YAVO USB Mouse hc=uhci_hcd",
                             "0627:0001 speed=12 product=YAVO USB Keyboard hc=ohci-pci",
                             "product=YAVO USB HARDDRIVE hc=xhci_hcd"}) {
        EXPECT_NE(usb.find(want), std::string::npos) << want << "\n" << usb;
    }
    std::string drivers = f.section_text("usb-drivers");
    EXPECT_NE(drivers.find("usb-storage"), std::string::npos) << drivers;
    EXPECT_NE(drivers.find("usbhid"), std::string::npos) << drivers;

    // The guest reads the host's bytes and its write reaches the image.
    EXPECT_EQ(f.fact("usb-disk-size"), std::to_string(kDiskSize / 512)) << f.tail();
    EXPECT_EQ(f.fact("usb-disk-md5"), want_md5) << f.tail();
    EXPECT_EQ(f.fact("usb-mark"), "written") << f.tail();
    std::vector<char> mark(14);
    BlockBackend *blk = open_image_over_file(img, false, &error_abort);
    EXPECT_EQ(blk_pread(blk, 2 << 20, (int64_t)mark.size(), mark.data()), 0);
    blk_unref(blk);
    EXPECT_EQ(std::string(mark.begin(), mark.end()), "ORVIK-USB-MARK");
    remove_scratch_dir(scratch);
}

}  // namespace
