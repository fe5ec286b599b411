// Test support of the IOMMU engine tests: Q35 under the test protocol
// with a bus-master IDE function at 00:05.0 whose disk holds a known
// pattern, and helpers for registers, guest memory and the IDE's DMA.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

constexpr int kIommuDiskBytes = 1 << 20;
constexpr uint16_t kIdeDevid = 0x0028;

inline uint8_t iommu_disk_byte(size_t k)
{
    return (uint8_t)(k * 13 + 0x5A + (k >> 9));
}

class IommuYtest : public YtestEngineFixture {
protected:
    std::string disk_path()
    {
        std::string p = dir_ + "/disk.raw";
        std::vector<uint8_t> data(kIommuDiskBytes);
        for (size_t k = 0; k < data.size(); k++) data[k] = iommu_disk_byte(k);
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    // Q35 with DEVICE (an IOMMU and its options) and the IDE function.
    std::vector<std::string> args(const std::string &device)
    {
        return {"-machine", "pc-q35-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
                "-device", device,
                "-drive", "file=" + disk_path() + ",format=raw,if=none,id=d0",
                "-device", "piix3-ide,addr=5,id=pide",
                "-device", "ide-hd,drive=d0,bus=pide.0,unit=0"};
    }

    void qword(uint64_t addr, uint64_t v) { out("writeq", addr, v); }
    void fill(uint64_t addr, size_t len, uint8_t b)
    {
        char line[64];
        snprintf(line, sizeof(line), "memset 0x%llx 0x%zx 0x%x", (unsigned long long)addr, len, b);
        EXPECT_EQ(cmd(line), "OK");
    }
    bool poll(const char *op, uint64_t addr, uint64_t mask, uint64_t want)
    {
        for (int i = 0; i < 100000; i++) {
            if ((in(op, addr) & mask) == want) return true;
        }
        return false;
    }

    // Reads what the engine says until it ends (a refused start).
    void drain_errors()
    {
        char buf[4096];
        ssize_t n;
        while (err_fd_ >= 0 && (n = read(err_fd_, buf, sizeof(buf))) > 0) errors_.append(buf, n);
    }

    // The IDE function's bus-master block at 0xC000, I/O and bus master on.
    void ide_setup()
    {
        pci_cfg_write(pci_cfg_addr(0, 5 << 3, 0x20), 0xC001);
        pci_cfg_write(pci_cfg_addr(0, 5 << 3, 0x04), 0x0005);
    }

    // READ DMA of 8 sectors from LBA 0 with the PRD table at prd_iova.
    void ide_read(uint64_t prd_iova)
    {
        out("outb", 0xC000, 0x00);
        out("outb", 0xC002, 0x06);
        out("outl", 0xC004, prd_iova);
        out("outb", 0x1F6, 0xE0);
        out("outb", 0x1F2, 8);
        out("outb", 0x1F3, 0);
        out("outb", 0x1F4, 0);
        out("outb", 0x1F5, 0);
        out("outb", 0x1F7, 0xC8);
        out("outb", 0xC000, 0x09);
        ASSERT_TRUE(poll("inb", 0x3F6, 0x80, 0x00)) << "the command ends";
        out("outb", 0xC000, 0x00);
    }

    // One PRD of 4096 bytes at prd_gpa for a buffer at data_iova.
    void prd(uint64_t prd_gpa, uint64_t data_iova)
    {
        qword(prd_gpa, (data_iova & 0xFFFFFFFF) | (0x80001000ull << 32));
    }

    void expect_disk_data(uint64_t gpa)
    {
        std::vector<uint8_t> got = mem_read(gpa, 4096);
        for (size_t k = 0; k < got.size(); k++) ASSERT_EQ(got[k], iommu_disk_byte(k)) << k;
    }
};
