// One boot of the test guest on Q35 with "ufs" and one "ufs-lu": Debian's
// ufshcd-pci, given the controller's ID through new_id, brings the link up,
// finds the logical unit's disk with its size, and a pattern the guest
// writes reaches the image.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kDiskSize = 16 << 20;

TEST(UfsGuest, DiskBehindUfshcd)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no pc-q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("ufs-guest");
    std::string dir = tmp.path;
    std::string img = dir + "/lu0.raw";
    int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kDiskSize), 0);
    close(fd);
    GuestKitBoot boot = {machine,
                         {"-m", "256", "-drive", "file=" + img + ",if=none,id=u0,format=raw", "-device",
                          "ufs,id=ufs0,addr=4", "-device", "ufs-lu,drive=u0,lun=0"},
                         "orvik.check=ufs",
                         "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("ufs-bound"), "ufshcd") << f.tail();
    EXPECT_NE(f.fact("ufs-disk"), "none") << f.tail();
    EXPECT_EQ(f.fact("ufs-vendor"), "YAVO") << f.tail();
    EXPECT_EQ(f.fact("ufs-size"), std::to_string(kDiskSize / 512));
    EXPECT_EQ(f.fact("ufs-block-size"), "4096");
    EXPECT_EQ(f.fact("ufs-readback"), "ok") << f.tail();
    std::ifstream in(img, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string want = "ORVIK-UFS-PATTERN\n";
    EXPECT_EQ(s.str().substr(1 << 20, want.size()), want);
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
