// The guest kernel on an ICH9 EHCI controller with its three UHCI
// companions, plus a stand-alone PIIX3 UHCI: a usb-storage disk stays on
// the EHCI at high speed, a full-speed tablet is handed to a companion and
// a keyboard sits on the stand-alone UHCI; ehci-pci, uhci_hcd and
// usb-storage bind, the disk reads back the host's data and a block the
// guest writes is in the image after the engine ends.
#include <fcntl.h>
#include <unistd.h>

#include "hw/usb/usb_guest_util.h"

namespace {

constexpr size_t kDiskSize = 4 << 20;

TEST(UsbGuest, EhciWithCompanionsAndUhciCarryDisksAndInput)
{
    USB_GUEST_Q35_OR_SKIP(machine, kit);
    UsbGuestDisk disk;
    ASSERT_TRUE(disk.make("usb-storage-guest", kDiskSize, 0x12345678));
    const std::string &img = disk.img;

    GuestKitBoot boot{machine,
                      {"-m", "256",
                       "-device", "ich9-usb-ehci1,id=ehci,addr=1d.7",
                       "-device", "ich9-usb-uhci1,addr=1d.0,multifunction=on,masterbus=ehci.0,firstport=0",
                       "-device", "ich9-usb-uhci2,addr=1d.1,masterbus=ehci.0,firstport=2",
                       "-device", "ich9-usb-uhci3,addr=1d.2,masterbus=ehci.0,firstport=4",
                       "-device", "piix3-usb-uhci,id=uhci,addr=5",
                       "-drive", "file=" + img + ",if=none,id=ud0,format=raw",
                       "-device", "usb-storage,bus=ehci.0,port=1,drive=ud0",
                       "-device", "usb-tablet,bus=ehci.0,port=3,usb_version=1",
                       "-device", "usb-kbd,bus=uhci.0,port=1"},
                      "usbcore.autosuspend=-1 orvik.usb-devices=3 orvik.check=usb-storage",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    // The disk on the EHCI at high speed, the tablet handed to a companion
    // at full speed, the keyboard on the stand-alone UHCI.
    std::string usb = f.section_text("usb-devices");
    EXPECT_NE(usb.find("46f4:0001 speed=480 product=YAVO USB HARDDRIVE hc=ehci-pci"), std::string::npos) << usb;
    EXPECT_NE(usb.find("0627:0001 speed=12 product=YAVO USB Tablet hc=uhci_hcd"), std::string::npos) << usb;
    EXPECT_NE(usb.find("0627:0001 speed=12 product=YAVO USB Keyboard hc=uhci_hcd"), std::string::npos) << usb;
    std::string drivers = f.section_text("usb-drivers");
    EXPECT_NE(drivers.find("usb-storage"), std::string::npos) << drivers;
    EXPECT_NE(drivers.find("usbhid"), std::string::npos) << drivers;

    // The guest reads the host's bytes and its write reaches the image.
    EXPECT_EQ(f.fact("usb-disk-size"), std::to_string(kDiskSize / 512)) << f.tail();
    EXPECT_EQ(f.fact("usb-disk-md5"), disk.md5) << f.tail();
    EXPECT_EQ(f.fact("usb-mark"), "written") << f.tail();
    std::vector<char> mark(14);
    int fd = open(img.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, mark.data(), mark.size(), 2 << 20), (ssize_t)mark.size());
    close(fd);
    EXPECT_EQ(std::string(mark.begin(), mark.end()), "ORVIK-USB-MARK");
}

}  // namespace
