// Test support for the xHCI controller through the test protocol: an
// engine with the controller at a fixed slot, its BAR mapped, and helpers
// that build rings and contexts in guest memory the way a driver does.
#pragma once

#include <string>
#include <vector>

#include "hw/input/input_engine_util.h"

class XhciEngine {
public:
    static constexpr unsigned kDev = 4;
    static constexpr uint64_t kBar = 0xfe000000;

    // EXTRA: further engine options (character devices, ...).
    explicit XhciEngine(std::vector<std::string> devices, const char *machine = "pc-q35-11.1",
                        std::vector<std::string> extra = {})
        : e_(args(devices, machine, extra))
    {
        if (!e_.connected()) return;
        e_.cfg_write(kDev, 0x10, (unsigned)kBar);
        e_.cfg_write(kDev, 0x14, 0);
        e_.cfg_write(kDev, 0x04, 0x0006, "w");
    }

    InputEngine &engine() { return e_; }
    bool connected() const { return e_.connected(); }

    uint32_t readl(uint64_t addr) { return (uint32_t)e_.mmio_read(addr, 4); }
    uint64_t readq(uint64_t addr) { return e_.mmio_read(addr, 8); }
    void writel(uint64_t addr, uint32_t v) { e_.mmio_write(addr, v, 4); }
    void writeq(uint64_t addr, uint64_t v) { e_.mmio_write(addr, v, 8); }
    uint32_t reg(uint64_t off) { return readl(kBar + off); }
    void set_reg(uint64_t off, uint32_t v) { writel(kBar + off, v); }
    void step(int64_t ns) { e_.clock_step(ns); }

    // Guest memory as bytes.
    std::vector<uint8_t> read(uint64_t addr, size_t len) { return e_.mem_read(addr, len); }
    void write(uint64_t addr, const std::vector<uint8_t> &bytes) { e_.mem_write(addr, bytes); }

private:
    static std::vector<std::string> args(const std::vector<std::string> &devices, const char *machine,
                                         const std::vector<std::string> &extra)
    {
        std::vector<std::string> a = {"-machine", machine, "-nodefaults", "-display", "none", "-m", "128"};
        a.insert(a.end(), extra.begin(), extra.end());
        for (const std::string &d : devices) {
            a.push_back("-device");
            a.push_back(d);
        }
        return a;
    }
    InputEngine e_;
};

// A minimal xHCI driver over guest memory: a command ring, one event ring
// on interrupter 0, a device context array and transfer rings.
struct XhciTrb {
    uint64_t parameter;
    uint32_t status, control;
    unsigned type() const { return (control >> 10) & 0x3f; }
    unsigned code() const { return status >> 24; }
    unsigned slot() const { return control >> 24; }
};

class XhciDriver {
public:
    static constexpr uint64_t kDcbaa = 0x10000, kCmd = 0x20000, kEvents = 0x30000, kErst = 0x40000,
                              kInput = 0x50000, kOutput = 0x58000, kRings = 0x60000, kData = 0x80000;

    explicit XhciDriver(XhciEngine &x, unsigned event_ring_size = 256) : x_(x), ev_size_(event_ring_size) {}

    // Programs the rings and starts the controller.
    void start()
    {
        x_.set_reg(0x40 + 0x38, 64);
        x_.writeq(XhciEngine::kBar + 0x40 + 0x30, kDcbaa);
        x_.writeq(XhciEngine::kBar + 0x40 + 0x18, kCmd | 1);
        x_.writeq(kErst, kEvents);
        x_.writel(kErst + 8, ev_size_);
        x_.set_reg(0x1000 + 0x28, 1);
        x_.writeq(XhciEngine::kBar + 0x1000 + 0x38, kEvents);
        x_.writeq(XhciEngine::kBar + 0x1000 + 0x30, kErst);
        x_.set_reg(0x1000 + 0x20, 2);
        x_.set_reg(0x40, 1 | 4);
    }

    void put_trb(uint64_t addr, uint64_t parameter, uint32_t status, uint32_t control)
    {
        x_.writeq(addr, parameter);
        x_.writel(addr + 8, status);
        x_.writel(addr + 12, control);
    }

    // Queues a command (cycle bit 1) without ringing.
    void queue_cmd(unsigned type, uint64_t parameter = 0, uint32_t status = 0, uint32_t control = 0)
    {
        put_trb(kCmd + 16 * cmd_idx_++, parameter, status, control | type << 10 | 1);
    }
    void ring(unsigned slot = 0, unsigned target = 0) { x_.set_reg(0x2000 + 4 * slot, target); }

    // One command, its completion event (or a zero TRB when none came).
    XhciTrb command(unsigned type, uint64_t parameter = 0, uint32_t status = 0, uint32_t control = 0)
    {
        queue_cmd(type, parameter, status, control);
        ring();
        std::vector<XhciTrb> ev = events();
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    // The events written since the last call.
    std::vector<XhciTrb> events()
    {
        std::vector<XhciTrb> out;
        for (;;) {
            uint64_t a = kEvents + 16 * ev_idx_;
            uint32_t control = x_.readl(a + 12);
            if ((control & 1) != ev_ccs_) break;
            out.push_back({x_.readq(a), x_.readl(a + 8), control});
            if (++ev_idx_ == ev_size_) {
                ev_idx_ = 0;
                ev_ccs_ ^= 1;
            }
        }
        x_.writeq(XhciEngine::kBar + 0x1000 + 0x38, (kEvents + 16 * ev_idx_) | 8);
        return out;
    }

    // Enable Slot, then Address Device for the device on root port PORT
    // (1-based xHCI port); control endpoint ring at kRings. The slot id.
    unsigned address(unsigned port, bool bsr = false, uint32_t route = 0)
    {
        XhciTrb e = command(9);
        unsigned slot = e.slot();
        if (e.code() != 1) return 0;
        x_.writeq(kDcbaa + 8 * slot, kOutput);
        for (unsigned i = 0; i < 0x440; i += 4) x_.writel(kInput + i, 0);
        x_.writel(kInput + 4, 3);
        x_.writel(kInput + 32, 1u << 27 | route);
        x_.writel(kInput + 36, port << 16);
        x_.writel(kInput + 64 + 4, 4u << 3 | 64u << 16 | 3u << 1);
        x_.writeq(kInput + 64 + 8, kRings | 1);
        ep0_idx_ = 0;
        e = command(11, kInput, 0, slot << 24 | (bsr ? 1u << 9 : 0));
        return e.code() == 1 ? slot : 0;
    }

    // A control-IN request on the default endpoint into the buffer at BUF:
    // the data and the transfer event.
    XhciTrb control_in(unsigned slot, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, std::vector<uint8_t> *data, uint32_t setup_len = 8, uint64_t buf = kData)
    {
        uint64_t setup = request_type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32 |
                         (uint64_t)length << 48;
        put_trb(kRings + 16 * ep0_idx_++, setup, setup_len, 2u << 10 | 1u << 6 | 3u << 16 | 1);
        if (length) put_trb(kRings + 16 * ep0_idx_++, buf, length, 3u << 10 | 1u << 16 | 1);
        put_trb(kRings + 16 * ep0_idx_++, 0, 0, 4u << 10 | 1u << 5 | 1);
        ring(slot, 1);
        std::vector<XhciTrb> ev = events();
        if (data) *data = x_.read(buf, length);
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    // A control request without data stage on the default endpoint: its
    // transfer event.
    XhciTrb control_nodata(unsigned slot, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index)
    {
        uint64_t setup = request_type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32;
        put_trb(kRings + 16 * ep0_idx_++, setup, 8, 2u << 10 | 1u << 6 | 1);
        put_trb(kRings + 16 * ep0_idx_++, 0, 0, 4u << 10 | 1u << 5 | 1u << 16 | 1);
        ring(slot, 1);
        std::vector<XhciTrb> ev = events();
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    // A control-IN request whose answer may be shorter than LENGTH: the
    // bytes the device sent (the data stage interrupts on a short packet)
    // and the data stage's event (the stall when the request stalls).
    XhciTrb control_in_short(unsigned slot, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length, std::vector<uint8_t> *data, uint64_t buf = kData)
    {
        uint64_t setup = request_type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32 |
                         (uint64_t)length << 48;
        put_trb(kRings + 16 * ep0_idx_++, setup, 8, 2u << 10 | 1u << 6 | 3u << 16 | 1);
        put_trb(kRings + 16 * ep0_idx_++, buf, length, 3u << 10 | 1u << 16 | 1u << 5 | 1u << 2 | 1);
        put_trb(kRings + 16 * ep0_idx_++, 0, 0, 4u << 10 | 1u << 5 | 1);
        ring(slot, 1);
        std::vector<XhciTrb> ev = events();
        if (ev.empty()) return XhciTrb{};
        unsigned got = ev[0].code() == 1 || ev[0].code() == 13 ? length - (ev[0].status & 0xffffff) : 0;
        if (data) *data = got ? x_.read(buf, got) : std::vector<uint8_t>{};
        return ev[0];
    }

    // A control-OUT request with the DATA bytes from the buffer at BUF: its
    // transfer event.
    XhciTrb control_out(unsigned slot, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        const std::vector<uint8_t> &data, uint64_t buf = kData + 0x3000)
    {
        x_.write(buf, data);
        uint64_t setup = request_type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32 |
                         (uint64_t)data.size() << 48;
        put_trb(kRings + 16 * ep0_idx_++, setup, 8, 2u << 10 | 1u << 6 | (data.empty() ? 0u : 2u << 16) | 1);
        if (!data.empty()) put_trb(kRings + 16 * ep0_idx_++, buf, (uint32_t)data.size(), 3u << 10 | 1);
        put_trb(kRings + 16 * ep0_idx_++, 0, 0, 4u << 10 | 1u << 5 | 1u << 16 | 1);
        ring(slot, 1);
        std::vector<XhciTrb> ev = events();
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    // Configure Endpoint adding the endpoint of context index DCI, of
    // endpoint type TYPE (2 bulk OUT, 6 bulk IN, 7 interrupt IN) and max
    // packet MPS, with its transfer ring at RING: the completion.
    XhciTrb configure_endpoint(unsigned slot, unsigned dci, unsigned type, unsigned mps, uint64_t ring)
    {
        for (unsigned i = 0; i < 0x440; i += 4) x_.writel(kInput + i, 0);
        x_.writel(kInput + 4, 1u | 1u << dci);
        x_.writel(kInput + 32, dci << 27);
        uint64_t ep = kInput + 32 * (dci + 1);
        x_.writel(ep, type == 7 ? 3u << 16 : 0);
        x_.writel(ep + 4, type << 3 | mps << 16 | 3u << 1);
        x_.writeq(ep + 8, ring | 1);
        x_.writel(ep + 16, mps | mps << 16);
        return command(12, kInput, 0, slot << 24);
    }

    // After a stall of the default endpoint: Reset Endpoint, then its
    // dequeue pointer moved past the stalled TD. True when both complete.
    bool recover_ep0(unsigned slot)
    {
        return command(14, 0, 0, slot << 24 | 1u << 16).code() == 1 &&
               command(16, (kRings + 16 * ep0_idx_) | 1, 0, slot << 24 | 1u << 16).code() == 1;
    }

    // A Normal TRB of LEN bytes into BUF at entry INDEX of the ring at RING
    // (cycle 1), with the doorbell of DCI rung: the events that came.
    std::vector<XhciTrb> transfer(unsigned slot, unsigned dci, uint64_t ring, unsigned index, uint64_t buf, unsigned len)
    {
        put_trb(ring + 16 * index, buf, len, 1u << 10 | 1u << 5 | 1u << 2 | 1);
        this->ring(slot, dci);
        return events();
    }

private:
    XhciEngine &x_;
    unsigned ev_size_;
    unsigned cmd_idx_ = 0, ev_idx_ = 0, ev_ccs_ = 1, ep0_idx_ = 0;
};
