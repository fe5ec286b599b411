// The test guest on Q35 with an IOMMU: a VT-d unit with interrupt
// remapping (again with caching mode), and an AMD-Vi unit with DMA
// remapping. The kernel finds the unit through the DMAR or IVRS table,
// turns on DMA and interrupt remapping, puts the PCI functions in
// translated groups, takes its interrupts through the remapping chip, and
// writes and reads back its AHCI disk through translated DMA without a
// fault.
#include <fcntl.h>
#include <stdlib.h>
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

struct IommuSetting {
    const char *name;
    const char *device;
    const char *append;
    const char *dma_line;  // what the kernel says once DMA remapping is on
    const char *ir_line;   // and interrupt remapping
    int ungrouped;         // the AMD-Vi unit's own PCI function has no group
};

class IommuGuest : public ::testing::TestWithParam<IommuSetting> {};

TEST_P(IommuGuest, DmaAndInterruptsAreRemapped)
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
    const IommuSetting &p = GetParam();
    std::vector<std::string> args = {"-m", "256", "-device", p.device,
                                      "-drive", "file=" + img + ",if=none,id=d0,format=raw",
                                      "-device", "ide-hd,drive=d0,bus=ide.0"};
    GuestKitBoot boot = {machine, args, std::string(p.append) + " orvik.check=iommu,storage orvik.cds=0",
                         "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors.front();
    EXPECT_TRUE(has_line(f, "dmesg-iommu", p.ir_line)) << f.tail();
    EXPECT_TRUE(has_line(f, "dmesg-iommu", p.dma_line)) << f.tail();
    EXPECT_EQ(f.fact("iommu-units"), "1");
    EXPECT_NE(f.fact("iommu-groups"), "0");
    EXPECT_EQ(atoi(f.fact("iommu-devices-grouped").c_str()) + p.ungrouped, atoi(f.fact("pci-devices").c_str()));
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

INSTANTIATE_TEST_SUITE_P(
    Settings, IommuGuest,
    ::testing::Values(IommuSetting{"Vtd", "intel-iommu,intremap=on", "intel_iommu=on",
                                   "Intel(R) Virtualization Technology for Directed I/O",
                                   "DMAR-IR: Enabled IRQ remapping", 0},
                      IommuSetting{"VtdCachingMode", "intel-iommu,intremap=on,caching-mode=on", "intel_iommu=on",
                                   "Intel(R) Virtualization Technology for Directed I/O",
                                   "DMAR-IR: Enabled IRQ remapping", 0},
                      IommuSetting{"AmdVi", "amd-iommu,intremap=on,dma-remap=on", "", "Adding to iommu group",
                                   "AMD-Vi: Interrupt remapping enabled", 1}),
    [](const ::testing::TestParamInfo<IommuSetting> &info) { return std::string(info.param.name); });

}  // namespace
