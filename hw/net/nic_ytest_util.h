// Test support: a network card on the i440FX board under the test
// protocol. The test is the card's network: the card's back end is a
// stream connected to the test's listener (frames with a 32-bit
// big-endian length). The card sits at slot 3; BAR 0 is placed at
// kBar0 (memory) and BAR 1 at kBar1 (I/O), with memory, I/O and bus
// mastering enabled.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "net/net_test_frames.h"
#include "system/ytest_engine_util.h"

class NicYtest : public YtestEngineFixture {
protected:
    static constexpr uint32_t kBar0 = 0xe0000000;
    static constexpr uint32_t kBar1 = 0xc000;
    static constexpr int kDevfn = 3 << 3;

    // Starts the board (MACHINE: the -machine option) with DEVICE (its
    // options after the type name; BUS_OPTS the PCI ones, empty for an
    // ISA card).
    bool start_card(const std::string &device,
                    const std::string &machine = "pc,i8042=off,vmport=off,smbus=off,acpi=off",
                    const std::string &bus_opts = ",romfile=,addr=3")
    {
        int port;
        listener_ = net_test::listen_loopback(&port);
        std::vector<std::string> args = {
            "-machine", machine, "-accel", "ytest", "-vga", "none",
            "-nodefaults", "-m", "64", "-netdev",
            "stream,id=s0,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port), "-device",
            device + ",netdev=s0,id=nic0" + bus_opts};
        if (!start(args)) return false;
        if (!net_test::wait_readable(listener_)) return false;
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        cfg_write(0x10, kBar0);
        cfg_write(0x14, kBar1);
        cfg_write(0x04, 0x7);  // I/O, memory, bus master
        return peer_ >= 0;
    }

    void TearDown() override
    {
        if (peer_ >= 0) close(peer_);
        if (listener_ >= 0) close(listener_);
        YtestEngineFixture::TearDown();
    }

    void cfg_write(int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, kDevfn, reg), v); }
    uint32_t cfg_read(int reg) { return pci_cfg_read(pci_cfg_addr(0, kDevfn, reg)); }
    // BAR 0 (memory) and BAR 1 (I/O) registers by offset.
    uint32_t rd(uint32_t off, int size = 4) { return (uint32_t)mmio_read(kBar0 + off, size); }
    void wr(uint32_t off, uint32_t v, int size = 4) { mmio_write(kBar0 + off, v, size); }
    uint32_t in(uint32_t port, int size) { return (uint32_t)io_read(kBar1 + port, size); }
    void out(uint32_t port, uint32_t v, int size) { io_write(kBar1 + port, v, size); }
    static std::vector<uint8_t> le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
    static std::vector<uint8_t> desc(uint64_t addr, uint32_t w2, uint32_t w3)
    {
        std::vector<uint8_t> d = le32((uint32_t)addr);
        auto hi = le32((uint32_t)(addr >> 32));
        d.insert(d.end(), hi.begin(), hi.end());
        auto a = le32(w2), b = le32(w3);
        d.insert(d.end(), a.begin(), a.end());
        d.insert(d.end(), b.begin(), b.end());
        return d;
    }
    // A frame from the card, or empty when none comes.
    net_test::Frame frame_from_card() { return net_test::recv_frame(peer_); }
    // Whether the card has sent a frame the test has not read.
    bool frame_pending()
    {
        pollfd p = {peer_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Sends a frame to the card and lets the engine take it: the engine
    // reads its sockets between commands; CHECK tells when it is in.
    template <typename Check>
    bool frame_to_card(const net_test::Frame &f, Check check)
    {
        net_test::send_frame(peer_, f);
        for (int i = 0; i < 100000; i++) {
            if (check()) return true;
        }
        return false;
    }

    // What the engine printed so far (for failure messages).
    std::string engine_errors()
    {
        char buf[4096];
        pollfd p = {err_fd_, POLLIN, 0};
        while (err_fd_ >= 0 && poll(&p, 1, 0) == 1) {
            ssize_t n = read(err_fd_, buf, sizeof(buf));
            if (n <= 0) break;
            errors_.append(buf, (size_t)n);
        }
        return errors_;
    }

    int listener_ = -1, peer_ = -1;
};
