// The guest kernel on pc-q35 with a usb-net adapter on the user-mode NAT
// and a usb-uas adapter carrying a scsi-hd, both behind the yavo-xhci:
// cdc_ether (or rndis_host) binds and gets a lease, and the uas driver
// reads the disk at SuperSpeed (bulk streams) with the host's bytes.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kDiskSize = 4 << 20;

TEST(UsbGuest, UsbNetGetsALeaseAndUasReadsTheDisk)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/usb-net-uas-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string img = dir + "/disk.raw";
    std::vector<uint8_t> data(kDiskSize);
    uint32_t x = 0x9e3779b9;
    for (uint8_t &b : data) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    gchar *md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, data.data(), 1 << 20);
    std::string want_md5 = md5;
    g_free(md5);

    GuestKitBoot boot{machine,
                      {"-m", "256",
                       "-device", "yavo-xhci,id=usb",
                       "-netdev", "user,id=n0",
                       "-device", "usb-net,bus=usb.0,netdev=n0,mac=52:54:00:12:34:99",
                       "-drive", "file=" + img + ",if=none,id=d0,format=raw",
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
    EXPECT_EQ(f.fact("usbnet-mac"), "52:54:00:12:34:99") << f.tail();
    EXPECT_EQ(f.fact("usbnet-ip").rfind("10.0.2.", 0), 0u) << f.tail();

    EXPECT_EQ(f.fact("uas-speed"), "5000") << f.tail();
    EXPECT_EQ(f.fact("uas-disk-size"), std::to_string(kDiskSize / 512)) << f.tail();
    EXPECT_EQ(f.fact("uas-disk-md5"), want_md5) << f.tail();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
