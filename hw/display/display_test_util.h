// Test support for the display adapters: an engine with its machine
// protocol on standard streams and the test protocol on a socket of ours,
// scripts of port and memory accesses with expected values, and PPM
// screen dumps read back.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/ytest_board_util.h"

class DisplayBoard : public YtestBoard {
public:
    explicit DisplayBoard(std::vector<std::string> args, const std::vector<std::string> &role_options = {})
        : YtestBoard(std::move(args), "orvik-display", role_options)
    {
    }

    // One test-protocol command; the engine must answer it.
    std::string cmd(const std::string &line) override
    {
        std::string reply = YtestBoard::cmd(line, nullptr);
        if (closed()) ADD_FAILURE() << "the engine closed the test connection";
        return reply;
    }

    // Runs a script: one test-protocol command per line; a line
    // "COMMAND = VALUE" expects the reply "OK VALUE" (numbers compared as
    // numbers), other lines expect "OK".
    void run(const std::string &name, const std::vector<std::string> &script)
    {
        for (const std::string &step : script) {
            size_t eq = step.find(" = ");
            std::string command = eq == std::string::npos ? step : step.substr(0, eq);
            std::string reply = cmd(command);
            if (eq == std::string::npos) {
                EXPECT_EQ(reply, "OK") << name << ": " << step;
                continue;
            }
            ASSERT_EQ(reply.rfind("OK ", 0), 0u) << name << ": " << step << " -> " << reply;
            if (step.compare(eq + 3, std::string::npos, "*") == 0) continue;
            unsigned long long want = strtoull(step.c_str() + eq + 3, nullptr, 0);
            unsigned long long got = strtoull(reply.c_str() + 3, nullptr, 0);
            EXPECT_EQ(got, want) << name << ": " << step << " -> " << reply;
        }
    }

    // Configuration dword of bus 0.
    void cfg_write(unsigned dev, unsigned reg, unsigned value) { pci_cfg_write(pci_cfg_addr(0, dev << 3, reg), value); }
    unsigned cfg_read(unsigned dev, unsigned reg) { return pci_cfg_read(pci_cfg_addr(0, dev << 3, reg)); }
};

struct PpmImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const
    {
        const uint8_t *p = &rgb[((size_t)y * width + x) * 3];
        return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    }
};

inline bool read_ppm(const std::string &path, PpmImage *img)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic >> img->width >> img->height >> maxval) || magic != "P6" || maxval != 255) return false;
    f.get();
    img->rgb.resize((size_t)img->width * img->height * 3);
    f.read((char *)img->rgb.data(), (std::streamsize)img->rgb.size());
    return (size_t)f.gcount() == img->rgb.size();
}
