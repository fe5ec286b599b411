// Test support for the rocker switch over the test protocol: the switch
// at slot 3 of the i440FX board (a second one at slot 4 by default), its
// MSI-X vectors delivered as writes into guest RAM, register and ring
// helpers, TLV building and commands on the command ring, and OF-DPA flow
// and group commands (RockerOfDpaCommands).
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "system/ytest_engine_util.h"

constexpr uint64_t kBar0 = 0xe0000000, kBar1 = 0xe0002000, kSw2Bar0 = 0xe0004000, kSw2Bar1 = 0xe0006000;
constexpr uint64_t kMailbox = 0x100000;  // vector v writes 0x1000 + v at kMailbox + 4 v
constexpr uint64_t kRing = 0x200000, kBufs = 0x300000;
enum { TEST_REG = 0x10, TEST_REG64 = 0x18, TEST_IRQ = 0x20, TEST_DMA_ADDR = 0x28, TEST_DMA_SIZE = 0x30,
       TEST_DMA_CTRL = 0x34, CONTROL = 0x300, PORT_COUNT = 0x304, SWITCH_ID = 0x320 };
enum { R_ADDR = 0, R_SIZE = 8, R_HEAD = 0xc, R_TAIL = 0x10, R_CTRL = 0x14, R_CREDITS = 0x18 };

class RockerEngine : public YtestEngineFixture {
protected:
    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        std::vector<std::string> args = {"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                                         "-vga", "none", "-nodefaults", "-m", "64"};
        for (const std::string &a : switches()) args.push_back(a);
        ASSERT_TRUE(start(args)) << errors_;
        const uint64_t bars[2][2] = {{kBar0, kBar1}, {kSw2Bar0, kSw2Bar1}};
        for (int i = 0; i < 2; i++) {
            cfg_write(3 + i, 0x10, (uint32_t)bars[i][0]);
            cfg_write(3 + i, 0x14, (uint32_t)bars[i][1]);
            cfg_write(3 + i, 0x04, 0x6);
        }
        // MSI-X on for the first switch, every vector to the mailbox.
        uint32_t cap = cfg_read(3, 0x34) & 0xff;
        while (cap && (cfg_read(3, cap) & 0xff) != 0x11) cap = cfg_read(3, cap) >> 8 & 0xff;
        ASSERT_NE(cap, 0u);
        for (uint32_t v = 0; v < 8; v++) {
            wr(kBar1 + 16 * v, kMailbox + 4 * v);
            wr(kBar1 + 16 * v + 4, 0);
            wr(kBar1 + 16 * v + 8, 0x1000 + v);
            wr(kBar1 + 16 * v + 12, 0);
        }
        cfg_write(3, cap, cfg_read(3, cap) | 0x80000000u);
    }
    virtual std::vector<std::string> switches()
    {
        return {"-device", "rocker,addr=3", "-device", "rocker,name=sw2,addr=4"};
    }
    void cfg_write(int slot, int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, slot << 3, reg), v); }
    uint32_t cfg_read(int slot, int reg) { return pci_cfg_read(pci_cfg_addr(0, slot << 3, reg)); }
    uint64_t rd(uint64_t a, const char *op = "readl") { return in(op, a); }
    void wr(uint64_t a, uint64_t v, const char *op = "writel") { out(op, a, v); }
    uint64_t ring(int r, int reg) { return kBar0 + 0x1000 + 32 * r + reg; }
    // Which vectors wrote their message since the last call.
    std::vector<int> fired()
    {
        std::vector<int> v;
        for (int i = 0; i < 8; i++) {
            if (rd(kMailbox + 4 * i)) v.push_back(i);
            wr(kMailbox + 4 * i, 0);
        }
        return v;
    }
    void write_bytes(uint64_t a, const std::vector<uint8_t> &b)
    {
        size_t i = 0;
        for (; i + 4 <= b.size(); i += 4) wr(a + i, b[i] | b[i + 1] << 8 | b[i + 2] << 16 | (uint32_t)b[i + 3] << 24);
        for (; i < b.size(); i++) wr(a + i, b[i], "writeb");
    }
    static void tlv(std::vector<uint8_t> &b, uint32_t type, const std::vector<uint8_t> &payload)
    {
        uint16_t len = (uint16_t)(8 + payload.size());
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(type >> 8 * i));
        b.push_back((uint8_t)len);
        b.push_back((uint8_t)(len >> 8));
        b.push_back(0);
        b.push_back(0);
        b.insert(b.end(), payload.begin(), payload.end());
        while (b.size() % 8) b.push_back(0);
    }
    // Descriptor SLOT of the ring at kRing: buffer, cookie, buffer size.
    void desc(uint32_t slot, uint64_t buf, uint64_t cookie, uint16_t size)
    {
        uint64_t d = kRing + 32 * slot;
        wr(d, buf, "writeq");
        wr(d + 8, cookie, "writeq");
        wr(d + 16, size, "writel");
        wr(d + 20, 0, "writeq");
        wr(d + 28, 0, "writel");
    }
};

// A switch "sw" with two ports on user-mode back ends.
class RockerPorts : public RockerEngine {
protected:
    std::vector<std::string> switches() override
    {
        return {"-netdev", "user,id=n1", "-netdev", "user,id=n2", "-device",
                R"({"driver": "rocker", "name": "sw", "ports": ["n1", "n2"], "addr": "3"})"};
    }
    static std::vector<uint8_t> u(uint64_t v, int width)
    {
        std::vector<uint8_t> b;
        for (int i = 0; i < width; i++) b.push_back((uint8_t)(v >> 8 * i));
        return b;
    }
    // Runs one command (type, info records) in a buffer of SIZE bytes on
    // ring 0; returns the completion status.
    uint16_t command(uint16_t type, const std::vector<uint8_t> &info, uint16_t size)
    {
        if (!cmd_ring_) {
            wr(ring(0, R_ADDR), kRing, "writeq");
            wr(ring(0, R_SIZE), 16);
            cmd_ring_ = true;
        }
        std::vector<uint8_t> b;
        tlv(b, 1, u(type, 2));
        tlv(b, 2, info);
        if (b.size() < size && size <= 0x100) b.resize(size, 0);  // nothing left of earlier commands
        uint32_t slot = (uint32_t)rd(ring(0, R_HEAD));
        write_bytes(kBufs + 0x100 * slot, b);
        desc(slot, kBufs + 0x100 * slot, slot, size);
        wr(ring(0, R_HEAD), (slot + 1) % 16);
        return (uint16_t)rd(kRing + 32 * slot + 30, "readw");
    }
    std::vector<uint8_t> result(uint32_t len)
    {
        uint32_t slot = ((uint32_t)rd(ring(0, R_HEAD)) + 15) % 16;
        std::vector<uint8_t> b;
        for (uint32_t i = 0; i < len; i++) b.push_back((uint8_t)rd(kBufs + 0x100 * slot + i, "readb"));
        return b;
    }
    bool cmd_ring_ = false;
};

// OF-DPA flow and group commands on a switch with ports.
class RockerOfDpaCommands : public RockerPorts {
protected:
    using Bytes = std::vector<uint8_t>;
    // Command-info record types.
    enum { TBL_ID = 1, PRIORITY, HARDTIME, IDLETIME, COOKIE, IN_PPORT, IN_PPORT_MASK, OUT_PPORT, GOTO_TBL, GROUP_ID,
           GROUP_ID_LOWER, GROUP_COUNT, GROUP_IDS, VLAN_ID, VLAN_ID_MASK, NEW_VLAN_ID = 19, TUNNEL_ID = 21,
           ETHERTYPE = 23, DST_MAC, DST_MAC_MASK, SRC_MAC, SRC_MAC_MASK, DST_IP = 36, DST_IP_MASK, POP_VLAN = 59,
           COPY_CPU = 61 };
    enum { FLOW_ADD = 3, FLOW_MOD, FLOW_DEL, FLOW_STATS, GROUP_ADD, GROUP_MOD, GROUP_DEL, GROUP_STATS };
    static constexpr uint16_t kOk = 0x8000, kNoEnt = 0x8002, kNoMem = 0x800c, kExists = 0x8011, kInval = 0x8016,
                              kMsgSize = 0x805a, kNotSupp = 0x805f;

    static Bytes be16(uint16_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }
    static uint32_t l2_if(uint32_t vlan, uint32_t port) { return vlan << 16 | port; }
    static uint32_t flood(uint32_t vlan, uint32_t index) { return 4u << 28 | vlan << 16 | index; }
    // Runs an OF-DPA command of RECORDS (type, payload).
    uint16_t run(uint16_t type, const std::vector<std::pair<int, Bytes>> &records, uint16_t size = 256)
    {
        Bytes info;
        for (const auto &r : records) tlv(info, (uint32_t)r.first, r.second);
        return command(type, info, size);
    }
    uint16_t l2_interface(uint32_t vlan, uint32_t port, uint32_t out, bool pop)
    {
        return run(GROUP_ADD, {{GROUP_ID, u(l2_if(vlan, port), 4)}, {OUT_PPORT, u(out, 4)}, {POP_VLAN, {pop}}});
    }
    // Tagged frames of VLAN on PPORT are taken, and untagged ones get VLAN
    // when UNTAGGED is set.
    void vlan_flows(uint32_t pport, uint16_t vlan, uint64_t cookie, bool untagged = true)
    {
        if (untagged) {
            EXPECT_EQ(run(FLOW_ADD, {{COOKIE, u(cookie, 8)}, {TBL_ID, u(10, 2)}, {PRIORITY, u(1, 4)},
                                     {HARDTIME, u(0, 4)}, {IN_PPORT, u(pport, 4)}, {VLAN_ID, be16(0)},
                                     {VLAN_ID_MASK, be16(0x0fff)}, {NEW_VLAN_ID, be16(vlan)}, {GOTO_TBL, u(20, 2)}}),
                      kOk);
        }
        EXPECT_EQ(run(FLOW_ADD, {{COOKIE, u(cookie + 1, 8)}, {TBL_ID, u(10, 2)}, {PRIORITY, u(1, 4)},
                                 {HARDTIME, u(0, 4)}, {IN_PPORT, u(pport, 4)}, {VLAN_ID, be16(vlan)},
                                 {VLAN_ID_MASK, be16(0x0fff)}, {GOTO_TBL, u(20, 2)}}),
                  kOk);
    }
    uint16_t bridge(uint64_t cookie, uint16_t vlan, const Bytes *dst, uint32_t group)
    {
        std::vector<std::pair<int, Bytes>> r = {{COOKIE, u(cookie, 8)}, {TBL_ID, u(50, 2)}, {PRIORITY, u(3, 4)},
                                                {HARDTIME, u(0, 4)},     {VLAN_ID, be16(vlan)}, {GOTO_TBL, u(60, 2)},
                                                {GROUP_ID, u(group, 4)}};
        if (dst) r.push_back({DST_MAC, *dst});
        return run(FLOW_ADD, r);
    }
};
