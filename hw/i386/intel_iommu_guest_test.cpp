// The test guest on Q35 with a VT-d unit, once with interrupt remapping
// and once more with caching mode: the kernel finds the unit through the
// DMAR table, turns on DMA and interrupt remapping, puts every PCI
// function in a translated group, takes its interrupts through the
// remapping chip, and writes and reads back its AHCI disk through
// translated DMA without a fault.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

namespace {

bool has_line(const GuestFacts &f, const std::string &section, const std::string &text)
{
    auto it = f.sections.find(section);
    if (it == f.sections.end()) return false;
    for (const std::string &l : it->second) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

class VtdGuest : public ::testing::TestWithParam<const char *> {};

TEST_P(VtdGuest, DmaAndInterruptsAreRemapped)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    char tmpl[] = "/tmp/vtd-guest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string img = std::string(tmpl) + "/disk.raw";
    int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
    std::vector<std::string> args = {"-m", "256", "-device", std::string("intel-iommu,") + GetParam(),
                                      "-drive", "file=" + img + ",if=none,id=d0,format=raw",
                                      "-device", "ide-hd,drive=d0,bus=ide.0"};
    GuestKitBoot boot = {machine, args, "intel_iommu=on orvik.check=iommu,storage orvik.cds=0",
                         "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors.front();
    EXPECT_TRUE(has_line(f, "dmesg-iommu", "DMAR-IR: Enabled IRQ remapping")) << f.tail();
    EXPECT_TRUE(has_line(f, "dmesg-iommu", "Intel(R) Virtualization Technology for Directed I/O")) << f.tail();
    EXPECT_EQ(f.fact("iommu-units"), "1");
    EXPECT_NE(f.fact("iommu-groups"), "0");
    EXPECT_EQ(f.fact("iommu-devices-grouped"), f.fact("pci-devices"));
    std::string types = f.fact("iommu-group-types");
    EXPECT_EQ(types.find("identity"), std::string::npos) << types;
    EXPECT_NE(types.find("DMA"), std::string::npos) << types;
    EXPECT_NE(f.fact("ir-interrupts"), "0");
    EXPECT_EQ(f.fact("dmar-faults"), "0");
    EXPECT_FALSE(f.fact("pattern-md5-sda").empty());
    EXPECT_EQ(f.fact("disk-md5-sda"), f.fact("pattern-md5-sda"));
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, VtdGuest, ::testing::Values("intremap=on", "intremap=on,caching-mode=on"));

}  // namespace
