// Test support of the test devices: Q35 under the test protocol (the
// IOMMU fixture's register and memory helpers) with PCI configuration
// access through ports 0xCF8/0xCFC and a BAR placed by the test.
#pragma once

#include "hw/i386/iommu_ytest_util.h"

class TestdevYtest : public IommuYtest {
protected:
    std::vector<std::string> q35(std::vector<std::string> extra)
    {
        std::vector<std::string> a = {"-machine", "pc-q35-11.1", "-vga", "none", "-nodefaults", "-accel",
                                      "ytest", "-m", "128"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    uint32_t cfg_addr(int slot, int off) { return 0x80000000u | (slot << 11) | (off & 0xFC); }
    uint32_t cfg_readl(int slot, int off)
    {
        out("outl", 0xCF8, cfg_addr(slot, off));
        return (uint32_t)in("inl", 0xCFC);
    }
    void cfg_writel(int slot, int off, uint32_t v)
    {
        out("outl", 0xCF8, cfg_addr(slot, off));
        out("outl", 0xCFC, v);
    }
    void cfg_writew(int slot, int off, uint16_t v)
    {
        out("outl", 0xCF8, cfg_addr(slot, off));
        out("outw", 0xCFC + (off & 2), v);
    }

    // Places BAR n of the function at addr and turns on memory, I/O and
    // bus mastering.
    void map_bar(int slot, int n, uint32_t addr)
    {
        cfg_writel(slot, 0x10 + 4 * n, addr);
        cfg_writew(slot, 0x04, 0x0007);
    }

    // The offset of capability id in the function's list, 0 if absent.
    int find_cap(int slot, int id)
    {
        int off = cfg_readl(slot, 0x34) & 0xFC;
        for (int i = 0; off && i < 48; i++) {
            uint32_t hdr = cfg_readl(slot, off);
            if ((hdr & 0xFF) == (uint32_t)id) return off;
            off = (hdr >> 8) & 0xFC;
        }
        return 0;
    }

    // A 64-bit MSI capability aimed at addr with data: enabled.
    void enable_msi(int slot, uint64_t addr, uint16_t data)
    {
        int cap = find_cap(slot, 0x05);
        ASSERT_NE(cap, 0) << "an MSI capability";
        cfg_writel(slot, cap + 4, (uint32_t)addr);
        cfg_writel(slot, cap + 8, (uint32_t)(addr >> 32));
        cfg_writel(slot, cap + 12, data);
        uint32_t ctl = cfg_readl(slot, cap);
        cfg_writel(slot, cap, ctl | (1u << 16));
    }

    void clock_step(uint64_t ns)
    {
        std::string r = cmd("clock_step " + std::to_string(ns));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
    }
};
