// Random programming of both IOMMUs through the test protocol: register
// writes, random tables in guest RAM, and IDE DMA through whatever they
// say. The engine must keep answering (no crash, assertion or hang).
// ORVIK_IOMMU_RANDOM_SEED and ORVIK_IOMMU_RANDOM_ROUNDS choose other and
// longer runs (for example under a sanitizer build).
#include <random>

#include "hw/i386/iommu_ytest_util.h"

namespace {

class IommuRandom : public IommuYtest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IommuRandom, RandomProgrammingKeepsTheEngineAlive)
{
    const bool vtd = std::string(GetParam()).rfind("intel", 0) == 0;
    const uint64_t regs = vtd ? 0xFED90000 : 0xFED80000;
    const uint64_t span = vtd ? 0x230 : 0x4000;
    ASSERT_TRUE(start(args(GetParam()))) << errors_;
    ide_setup();
    const char *seed_env = getenv("ORVIK_IOMMU_RANDOM_SEED");
    const char *rounds_env = getenv("ORVIK_IOMMU_RANDOM_ROUNDS");
    std::mt19937_64 rng(seed_env ? strtoull(seed_env, nullptr, 0) : (vtd ? 1 : 2));
    const int rounds = rounds_env ? atoi(rounds_env) : 1500;
    // Tables and rings live in the first 4 MiB; pointers into that area
    // are likelier than random ones.
    auto addr = [&]() -> uint64_t {
        return rng() % 4 ? (rng() % 0x400) << 12 : rng();
    };
    for (int round = 0; round < rounds; round++) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            uint64_t off = (rng() % (span / 8)) * 8;
            uint64_t v = rng() % 3 ? addr() | (rng() & 0xFFF) : rng();
            if (vtd && off == 0x18) v &= 0xFF000000;  // commands
            out(rng() % 2 ? "writeq" : "writel", regs + off, v);
            break;
        }
        case 2:
            // A random qword in the table area.
            out("writeq", (rng() % 0x80000) * 8, rng() % 2 ? addr() | (rng() & 0xFFF) | (rng() & (3ull << 61))
                                                           : rng());
            break;
        case 3:
            in("readq", regs + (rng() % (span / 8)) * 8);
            break;
        case 4: {
            uint64_t prd_iova = addr() & 0xFFFFF000;
            prd(prd_iova & 0x3FF000, addr() & 0xFFFFF000);
            out("outb", 0xC000, 0x00);
            out("outb", 0xC002, 0x06);
            out("outl", 0xC004, prd_iova);
            out("outb", 0x1F6, 0xE0);
            out("outb", 0x1F2, 1);
            out("outb", 0x1F7, rng() % 2 ? 0xC8 : 0xCA);
            out("outb", 0xC000, rng() % 2 ? 0x09 : 0x01);
            poll("inb", 0x3F6, 0x80, 0x00);
            out("outb", 0xC000, 0x00);
            break;
        }
        default:
            // An MSI-like write is not possible from the CPU side; the
            // I/O APIC's redirection entries reach interrupt remapping.
            out("writel", 0xFEC00000, 0x10 + 2 * (rng() % 24));
            out("writel", 0xFEC00010, (uint32_t)rng());
            break;
        }
    }
    EXPECT_EQ(in("readl", regs + (vtd ? 0 : 0x30)), vtd ? 0x10u : 0x29D3u) << "still answering";
}

std::string unit_name(const ::testing::TestParamInfo<const char *> &info)
{
    static const char *names[] = {"Vtd", "VtdScalable", "VtdFirstStage", "AmdVi"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Units, IommuRandom,
                         ::testing::Values("intel-iommu,intremap=on", "intel-iommu,scalable-mode=on",
                                           "intel-iommu,scalable-mode=on,fsts=on",
                                           "amd-iommu,intremap=on,dma-remap=on"),
                         unit_name);

}  // namespace
