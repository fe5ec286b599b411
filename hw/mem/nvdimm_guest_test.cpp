// An NVDIMM on a shared file backend as the guest kernel sees it: the nfit
// driver finds it through the NFIT, nd_pmem makes it /dev/pmem0, and what
// the guest writes there is in the backing file after the engine exits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(NvdimmGuest, PmemDeviceWritesReachTheBackingFile)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("nvdimm-guest");
    const std::string file = tmp.path + "/pmem.img";

    GuestKitBoot boot;
    boot.machine = "q35,nvdimm=on";
    boot.engine_args = {"-accel", "tcg", "-m", "512M,slots=2,maxmem=2G",
                        "-object", "memory-backend-file,id=pm,size=256M,share=on,mem-path=" + file,
                        "-device", "nvdimm,id=nv1,memdev=pm"};
    boot.append = "orvik.check=pmem";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("pmem0-sectors"), "524288") << f.tail();
    EXPECT_EQ(f.fact("pmem-written"), "yes") << f.tail();
    EXPECT_EQ(f.fact("pmem-read"), "ORVIK-PMEM-PATTERN") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();

    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good());
    in.seekg(4096);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ORVIK-PMEM-PATTERN");
}

// With a label area the nfit driver picks the Intel _DSM family, finds the
// label functions and reads the label area at probe through the label
// methods of the NVDIMM's ACPI device.
TEST(NvdimmGuest, LabelAreaIsReadAtProbe)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35,nvdimm=on";
    boot.engine_args = {"-accel", "tcg", "-m", "512M,slots=2,maxmem=2G",
                        "-object", "memory-backend-ram,id=pm,size=130M",
                        "-device", "nvdimm,id=nv1,memdev=pm,label-size=128K"};
    boot.append = "orvik.check=nvdimm-labels";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("region0"), "yes") << f.tail();
    EXPECT_EQ(f.fact("nmem0-family"), "0") << f.tail();
    EXPECT_EQ(f.fact("nmem0-dsm-mask"), "0x70") << f.tail();
    EXPECT_FALSE(f.fact("nmem0-slots").empty()) << f.tail();
}

} // namespace
