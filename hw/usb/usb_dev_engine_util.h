// Test support for USB devices behind the xHCI through the test protocol:
// the default endpoint of one addressed device with control requests in
// all three forms (IN, OUT with data, no data) and stall recovery, over the
// rings of xhci_engine_util.h.
#pragma once

#include "hw/usb/xhci_engine_util.h"

constexpr unsigned kCcSuccess = 1, kCcStall = 6, kCcShortPacket = 13;

class UsbEp0 {
public:
    // Enables a slot and addresses the device on root port PORT.
    UsbEp0(XhciEngine &x, XhciDriver &d, unsigned port) : x_(x), d_(d) { slot_ = d.address(port); }

    unsigned slot() const { return slot_; }

    // DATA receives the bytes the data stage carried.
    XhciTrb in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
               std::vector<uint8_t> *data)
    {
        setup(type, request, value, index, length, 3);
        uint64_t data_trb = 0;
        if (length) {
            data_trb = next();
            d_.put_trb(data_trb, XhciDriver::kData, length, 3u << 10 | 1u << 16 | 1u << 5 | 1u << 2 | 1);
        }
        d_.put_trb(next(), 0, 0, 4u << 10 | 1u << 5 | 1);
        d_.ring(slot_, 1);
        std::vector<XhciTrb> ev = d_.events();
        unsigned got = 0;
        for (const XhciTrb &e : ev) {
            if (length && e.parameter == data_trb &&
                (e.code() == kCcSuccess || e.code() == kCcShortPacket)) {
                got = length - (e.status & 0xffffff);
            }
        }
        if (data) *data = got ? x_.read(XhciDriver::kData, got) : std::vector<uint8_t>();
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    XhciTrb out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, const std::vector<uint8_t> &data)
    {
        for (size_t i = 0; i < data.size(); i++) x_.writel(XhciDriver::kData + i, data[i]);
        setup(type, request, value, index, (uint16_t)data.size(), data.empty() ? 0 : 2);
        if (!data.empty()) d_.put_trb(next(), XhciDriver::kData, (uint32_t)data.size(), 3u << 10 | 1);
        d_.put_trb(next(), 0, 0, 4u << 10 | 1u << 5 | 1u << 16 | 1);
        return kick();
    }

    // After a stall: Reset Endpoint and the dequeue pointer past the TD.
    bool recover()
    {
        return d_.command(14, 0, 0, slot_ << 24 | 1u << 16).code() == kCcSuccess &&
               d_.command(16, (XhciDriver::kRings + 16 * idx_) | 1, 0, slot_ << 24 | 1u << 16).code() == kCcSuccess;
    }

private:
    uint64_t next() { return XhciDriver::kRings + 16 * idx_++; }
    void setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, unsigned trt)
    {
        uint64_t s = type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32 |
                     (uint64_t)length << 48;
        d_.put_trb(next(), s, 8, 2u << 10 | 1u << 6 | trt << 16 | 1);
    }
    XhciTrb kick()
    {
        d_.ring(slot_, 1);
        std::vector<XhciTrb> ev = d_.events();
        return ev.empty() ? XhciTrb{} : ev.back();
    }

    XhciEngine &x_;
    XhciDriver &d_;
    unsigned slot_ = 0, idx_ = 0;
};
