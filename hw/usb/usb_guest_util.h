// Test support for the USB guest boots: the pc-q35 machine and guest kit
// (or the test skips), and a scratch directory holding a raw disk image
// of pseudo-random bytes whose first MiB the guest's checks read back.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

// Declares std::string MACHINE (the build's pc-q35 machine) and GuestKit
// KIT, or skips the test when either is missing.
#define USB_GUEST_Q35_OR_SKIP(machine, kit)                                                                            \
    std::string machine = guest_kit_engine_machine("pc-q35");                                                          \
    if (machine.empty()) GTEST_SKIP() << "no PC board in this build";                                                  \
    GUEST_KIT_OR_SKIP(kit)

// DIR/disk.raw, SIZE bytes from a linear congruential sequence started at
// SEED; MD5 is the checksum of its first MiB. The directory goes with the
// object.
struct UsbGuestDisk {
    std::string dir, img, md5;

    // False (with the failure recorded) when the image could not be made.
    bool make(const char *name, size_t size, uint32_t seed)
    {
        tmp_.emplace(name);
        dir = tmp_->path;
        img = dir + "/disk.raw";
        std::vector<uint8_t> data(size);
        uint32_t x = seed;
        for (uint8_t &b : data) {
            x = x * 1103515245u + 12345u;
            b = (uint8_t)(x >> 16);
        }
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << img;
        if (fd < 0) return false;
        bool written = write(fd, data.data(), data.size()) == (ssize_t)data.size();
        EXPECT_TRUE(written) << img;
        close(fd);
        gchar *sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, data.data(), size < (1u << 20) ? size : 1u << 20);
        md5 = sum;
        g_free(sum);
        return written;
    }

private:
    std::optional<EngineTestDir> tmp_;
};
