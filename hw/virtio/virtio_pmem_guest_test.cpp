// A virtio-pmem-pci on a shared file backend as the guest kernel sees it:
// virtio_pmem registers its region, nd_pmem makes it /dev/pmem0, and what
// the guest writes there (with a flush through the device) is in the
// backing file after the engine exits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(VirtioPmemGuest, WritesReachTheBackingFile)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("virtio-pmem-guest");
    const std::string file = tmp.path + "/pmem.img";

    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {"-accel", "tcg", "-m", "512M,slots=2,maxmem=2G", "-object",
                        "memory-backend-file,id=pm,size=128M,share=on,mem-path=" + file, "-device",
                        "virtio-pmem-pci,id=vp1,memdev=pm"};
    boot.append = "orvik.check=virtio-pmem";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("pmem0-sectors"), "262144") << f.tail();
    EXPECT_EQ(f.fact("pmem-written"), "yes") << f.tail();
    EXPECT_EQ(f.fact("pmem-read"), "ORVIK-VIRTIO-PMEM") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();

    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good());
    in.seekg(8192);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ORVIK-VIRTIO-PMEM");
}

}  // namespace
