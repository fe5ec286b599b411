// usb-audio behind the xHCI through the test protocol, playing into a WAV
// file of the wav back end: the descriptors of the stereo and the
// multi-channel device, the feature unit's mute and volume requests (with
// the ones that stall), and isochronous packets of one millisecond that
// reach the file, while packets of the wrong size are taken and dropped.
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hw/usb/usb_dev_engine_util.h"

namespace {

constexpr unsigned kPort = 5;  // the first USB 2 port
constexpr unsigned kIsoDci = 2;  // endpoint 1 OUT

struct Wav {
    unsigned channels = 0, rate = 0, bits = 0;
    std::vector<int16_t> left;
};

Wav read_wav(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    Wav w;
    if (b.size() < 44) return w;
    w.channels = b[22];
    w.rate = b[24] | b[25] << 8 | b[26] << 16;
    w.bits = b[34];
    for (size_t o = 44; w.channels && o + 2 * w.channels <= b.size(); o += 2 * w.channels) {
        w.left.push_back((int16_t)(b[o] | b[o + 1] << 8));
    }
    return w;
}

class UsbAudioEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("usb-audio-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        wav_ = std::string(dir_) + "/out.wav";
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        g_free(dir_);
    }
    std::vector<std::string> audiodev()
    {
        return {"-audiodev", "wav,id=a0,path=" + wav_ + ",out.frequency=48000,out.channels=2,out.format=s16"};
    }

    char *dir_ = nullptr;
    std::string wav_;
};

uint16_t le16(const std::vector<uint8_t> &d)
{
    return d.size() >= 2 ? (uint16_t)(d[0] | d[1] << 8) : 0xdead;
}

TEST_F(UsbAudioEngine, DescriptorsAndFeatureUnit)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-audio,bus=usb.0,audiodev=a0"}, "pc-q35-11.1", audiodev());
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    UsbEp0 ep0(x, d, kPort);
    ASSERT_NE(ep0.slot(), 0u);
    std::vector<uint8_t> data;
    ASSERT_EQ(ep0.in(0x80, 6, 0x0100, 0, 18, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[8] | data[9] << 8, 0x46f4);
    EXPECT_EQ(data[10] | data[11] << 8, 0x0002);
    // Configuration: the control interface with its 43 class bytes, the
    // streaming interface off and in stereo with its endpoint.
    ASSERT_EQ(ep0.in(0x80, 6, 0x0200, 0, 512, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 9u + 9 + 43 + 9 + 9 + 7 + 11 + 9 + 7);
    EXPECT_EQ(data[2] | data[3] << 8, (int)data.size());
    EXPECT_EQ(data[4], 2);     // interfaces
    EXPECT_EQ(data[7], 0xc0);  // self-powered
    const uint8_t *ep = &data[9 + 9 + 43 + 9 + 9 + 7 + 11];
    EXPECT_EQ(std::vector<uint8_t>(ep, ep + 9), (std::vector<uint8_t>{9, 5, 0x01, 0x0d, 192, 0, 1, 0, 0}));
    ASSERT_EQ(ep0.in(0x80, 6, 0x030a, 0x0409, 255, &data).code(), kCcSuccess);
    EXPECT_EQ(data.size(), 2u + 2 * strlen("Audio Output - 48 kHz Stereo"));

    struct Case {
        const char *what;
        bool set;
        uint8_t request;
        uint16_t value, index, arg;
        unsigned code;
        uint16_t answer;
    } const cases[] = {
        {"volume at 0 dB", false, 0x81, 0x0201, 0x0200, 0, kCcSuccess, 0x0000},
        {"minimum", false, 0x82, 0x0201, 0x0200, 0, kCcSuccess, 0x8001},
        {"maximum", false, 0x83, 0x0202, 0x0200, 0, kCcSuccess, 0x0800},
        {"resolution", false, 0x84, 0x0202, 0x0200, 0, kCcSuccess, 0x0088},
        {"silence", true, 0x01, 0x0201, 0x0200, 0x8000, kCcSuccess, 0},
        {"silent channel reads back", false, 0x81, 0x0201, 0x0200, 0, kCcSuccess, 0x8000},
        {"above the maximum", true, 0x01, 0x0202, 0x0200, 0x0900, kCcSuccess, 0},
        {"full volume reads back", false, 0x81, 0x0202, 0x0200, 0, kCcSuccess, 0x0800},
        {"back to 0 dB", true, 0x01, 0x0201, 0x0200, 0x0000, kCcSuccess, 0},
        {"0 dB reads back", false, 0x81, 0x0201, 0x0200, 0, kCcSuccess, 0x0000},
        {"mute on", true, 0x01, 0x0100, 0x0200, 0x0001, kCcSuccess, 0},
        {"third channel of a stereo device", false, 0x81, 0x0203, 0x0200, 0, kCcStall, 0},
        {"master volume", false, 0x81, 0x0200, 0x0200, 0, kCcStall, 0},
        {"another entity", false, 0x81, 0x0201, 0x0300, 0, kCcStall, 0},
        {"bass control", false, 0x81, 0x0301, 0x0200, 0, kCcStall, 0},
        {"SET_MIN", true, 0x02, 0x0201, 0x0200, 0x0000, kCcStall, 0},
        {"minimum of mute", false, 0x82, 0x0100, 0x0200, 0, kCcStall, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        XhciTrb e = c.set ? ep0.out(0x21, c.request, c.value, c.index, {(uint8_t)c.arg, (uint8_t)(c.arg >> 8)})
                          : ep0.in(0xa1, c.request, c.value, c.index, 2, &data);
        EXPECT_EQ(e.code(), c.code);
        if (c.code == kCcStall) {
            ASSERT_TRUE(ep0.recover());
        } else if (!c.set) {
            EXPECT_EQ(le16(data), c.answer);
        }
    }
    ASSERT_EQ(ep0.in(0xa1, 0x81, 0x0100, 0x0200, 1, &data).code(), kCcSuccess);
    EXPECT_EQ(data, std::vector<uint8_t>{1});

    // The multi-channel device offers 6 and 8 channels and 8 volumes.
    XhciEngine m({"yavo-xhci,id=usb,addr=4", "usb-audio,bus=usb.0,audiodev=a0,multi=on"}, "pc-q35-11.1", audiodev());
    ASSERT_TRUE(m.connected());
    XhciDriver md(m);
    md.start();
    UsbEp0 mep0(m, md, kPort);
    ASSERT_EQ(mep0.in(0x80, 6, 0x0200, 0, 512, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 9u + 9 + 55 + 9 + 3 * (9 + 7 + 11 + 9 + 7));
    EXPECT_EQ(data[9 + 9 + 5], 0x37);  // the class header's total length
    size_t alt3 = 9 + 9 + 55 + 9 + 2 * 43;
    EXPECT_EQ(data[alt3 + 3], 3);                // alternate 3
    EXPECT_EQ(data[alt3 + 9 + 7 + 4], 8);         // 8 channels
    EXPECT_EQ(data[alt3 + 9 + 7 + 11 + 4], 0x00);  // 768 bytes a packet
    EXPECT_EQ(data[alt3 + 9 + 7 + 11 + 5], 0x03);
    ASSERT_EQ(mep0.in(0xa1, 0x81, 0x0208, 0x0200, 2, &data).code(), kCcSuccess);
    EXPECT_EQ(le16(data), 0x0000);
}

// A 1 kHz square wave in 1 ms packets reaches the WAV file; a packet of the
// wrong size completes without a byte taken; with the streaming interface
// off the endpoint stalls.
TEST_F(UsbAudioEngine, IsochronousPacketsPlay)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-audio,bus=usb.0,audiodev=a0"}, "pc-q35-11.1", audiodev());
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    UsbEp0 ep0(x, d, kPort);
    ASSERT_NE(ep0.slot(), 0u);
    ASSERT_EQ(ep0.out(0x00, 9, 1, 0, {}).code(), kCcSuccess);
    ASSERT_EQ(ep0.out(0x01, 11, 1, 1, {}).code(), kCcSuccess);  // SET_INTERFACE 1, alternate 1
    const uint64_t ring = XhciDriver::kRings + 0x1000;
    ASSERT_EQ(d.configure_endpoint(ep0.slot(), kIsoDci, 1, 192, ring).code(), kCcSuccess);

    // 48 frames a packet: one period of +8000 then -8000.
    std::vector<uint8_t> packet;
    for (int i = 0; i < 48; i++) {
        int16_t s = i < 24 ? 8000 : -8000;
        for (int ch = 0; ch < 2; ch++) {
            packet.push_back((uint8_t)s);
            packet.push_back((uint8_t)((uint16_t)s >> 8));
        }
    }
    const uint64_t buf = XhciDriver::kData + 0x1000;
    for (size_t i = 0; i < packet.size(); i += 4) {
        x.writel(buf + i, packet[i] | packet[i + 1] << 8 | packet[i + 2] << 16 | (uint32_t)packet[i + 3] << 24);
    }
    // One isochronous TD a millisecond, as a driver paces them (start as
    // soon as possible, one packet each), with a 190-byte one in the
    // middle. An empty ring between them is reported as an underrun.
    const unsigned kPackets = 40;
    std::vector<XhciTrb> ev;
    auto collect = [&] {
        for (const XhciTrb &e : d.events()) {
            if (e.code() != 14) ev.push_back(e);
        }
    };
    for (unsigned i = 0; i < kPackets; i++) {
        unsigned len = i == 20 ? 190 : 192;
        d.put_trb(ring + 16 * i, buf, len, 5u << 10 | 1u << 31 | 1u << 5 | 1);
        d.ring(ep0.slot(), kIsoDci);
        x.step(1000000);
        collect();
    }
    for (int step = 0; step < 20 && ev.size() < kPackets; step++) {
        x.step(1000000);
        collect();
    }
    ASSERT_EQ(ev.size(), kPackets);
    for (unsigned i = 0; i < kPackets; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].code(), i == 20 ? kCcShortPacket : kCcSuccess);
        // Nothing of the odd packet is taken.
        EXPECT_EQ(ev[i].status & 0xffffff, i == 20 ? 190u : 0u);
    }
    x.step(200000000);

    // Streaming interface off: the endpoint stalls.
    ASSERT_EQ(ep0.out(0x01, 11, 0, 1, {}).code(), kCcSuccess);
    d.put_trb(ring + 16 * kPackets, buf, 192, 5u << 10 | 1u << 31 | 1u << 5 | 1);
    d.ring(ep0.slot(), kIsoDci);
    ev.clear();
    for (int step = 0; step < 20 && ev.empty(); step++) {
        x.step(1000000);
        collect();
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().code(), kCcStall);
    x.engine().quit();

    Wav w = read_wav(wav_);
    ASSERT_EQ(w.channels, 2u);
    EXPECT_EQ(w.rate, 48000u);
    // 39 periods of the wave somewhere in the file, at full level.
    int rising = 0, peak = 0;
    for (size_t i = 1; i < w.left.size(); i++) {
        rising += w.left[i - 1] < 0 && w.left[i] >= 0;
        peak = std::max(peak, abs(w.left[i]));
    }
    EXPECT_GE(rising, (int)kPackets - 2) << w.left.size();
    EXPECT_LE(rising, (int)kPackets);
    EXPECT_GT(peak, 7000);
    EXPECT_LE(peak, 8001);
}

}  // namespace
