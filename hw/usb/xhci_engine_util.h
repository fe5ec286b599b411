// Test support for the xHCI controller through the test protocol: an
// engine with the controller at a fixed slot, its BAR mapped, and helpers
// that build rings and contexts in guest memory the way a driver does.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "hw/input/input_engine_util.h"

class XhciEngine {
public:
    static constexpr unsigned kDev = 4;
    static constexpr uint64_t kBar = 0xfe000000;

    explicit XhciEngine(std::vector<std::string> devices, const char *machine = "pc-q35-11.1")
        : e_(args(devices, machine))
    {
        if (!e_.connected()) return;
        e_.cfg_write(kDev, 0x10, (unsigned)kBar);
        e_.cfg_write(kDev, 0x14, 0);
        e_.cfg_write(kDev, 0x04, 0x0006, "w");
    }

    InputEngine &engine() { return e_; }
    bool connected() const { return e_.connected(); }

    uint32_t readl(uint64_t addr) { return (uint32_t)num(e_.cmd("readl " + hex(addr))); }
    uint64_t readq(uint64_t addr) { return num(e_.cmd("readq " + hex(addr))); }
    void writel(uint64_t addr, uint32_t v) { EXPECT_EQ(e_.cmd("writel " + hex(addr) + " " + hex(v)), "OK"); }
    void writeq(uint64_t addr, uint64_t v) { EXPECT_EQ(e_.cmd("writeq " + hex(addr) + " " + hex(v)), "OK"); }
    uint32_t reg(uint64_t off) { return readl(kBar + off); }
    void set_reg(uint64_t off, uint32_t v) { writel(kBar + off, v); }
    void step(int64_t ns) { e_.cmd("clock_step " + std::to_string(ns)); }

    static std::string hex(uint64_t v)
    {
        char b[32];
        snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
        return b;
    }

private:
    static std::vector<std::string> args(const std::vector<std::string> &devices, const char *machine)
    {
        std::vector<std::string> a = {"-machine", machine, "-nodefaults", "-display", "none", "-m", "128"};
        for (const std::string &d : devices) {
            a.push_back("-device");
            a.push_back(d);
        }
        return a;
    }
    static uint64_t num(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return r.size() > 3 ? strtoull(r.c_str() + 3, nullptr, 16) : ~0ull;
    }
    InputEngine e_;
};
