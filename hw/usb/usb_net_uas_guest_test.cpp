// The guest kernel on pc-q35 with a usb-net adapter on the user-mode NAT
// and a usb-uas adapter carrying a scsi-hd, both behind the yavo-xhci:
// cdc_ether (or rndis_host) binds and gets a lease, then the guest moves
// the adapter to its other configuration and the other driver does the
// same; the uas driver reads the disk at SuperSpeed (bulk streams) with
// the host's bytes.
#include "hw/usb/usb_guest_util.h"

namespace {

constexpr size_t kDiskSize = 4 << 20;

TEST(UsbGuest, UsbNetGetsALeaseAndUasReadsTheDisk)
{
    USB_GUEST_Q35_OR_SKIP(machine, kit);
    UsbGuestDisk disk;
    ASSERT_TRUE(disk.make("usb-net-uas-guest", kDiskSize, 0x9e3779b9));

    GuestKitBoot boot{machine,
                      {"-m", "256",
                       "-device", "yavo-xhci,id=usb",
                       "-netdev", "user,id=n0",
                       "-device", "usb-net,bus=usb.0,netdev=n0,mac=52:54:00:12:34:99",
                       "-drive", "file=" + disk.img + ",if=none,id=d0,format=raw",
                       "-device", "usb-uas,bus=usb.0,id=uas",
                       "-device", "scsi-hd,bus=uas.0,drive=d0"},
                      "usbcore.autosuspend=-1 orvik.check=usb-net,usb-uas",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    // Linux prefers the CDC configuration over the vendor-specific RNDIS
    // one; either driver must come up on the configuration it chose.
    std::string driver = f.fact("usbnet-driver");
    std::string config = f.fact("usbnet-config");
    EXPECT_TRUE((driver == "cdc_ether" && config == "1") || (driver == "rndis_host" && config == "2"))
        << driver << " " << config << f.tail();
    // Both configurations, whichever came first: a link, the same MAC, a
    // lease and packets counted both ways.
    struct Side {
        const char *prefix, *driver, *config;
    } const sides[] = {
        {"usbnet", driver.c_str(), config.c_str()},
        {"usbnet2", driver == "cdc_ether" ? "rndis_host" : "cdc_ether", driver == "cdc_ether" ? "2" : "1"},
    };
    for (const Side &side : sides) {
        SCOPED_TRACE(side.prefix);
        std::string p = side.prefix;
        EXPECT_EQ(f.fact(p + "-driver"), side.driver) << f.tail();
        EXPECT_EQ(f.fact(p + "-config"), side.config) << f.tail();
        EXPECT_EQ(f.fact(p + "-mac"), "52:54:00:12:34:99") << f.tail();
        EXPECT_EQ(f.fact(p + "-carrier"), "1") << f.tail();
        EXPECT_EQ(f.fact(p + "-ip").rfind("10.0.2.", 0), 0u) << f.tail();
        EXPECT_EQ(f.fact(p + "-traffic"), "yes") << f.tail();
    }

    EXPECT_EQ(f.fact("uas-speed"), "5000") << f.tail();
    EXPECT_EQ(f.fact("uas-disk-size"), std::to_string(kDiskSize / 512)) << f.tail();
    EXPECT_EQ(f.fact("uas-disk-md5"), disk.md5) << f.tail();
}

}  // namespace
