// virtio-net-pci as a guest driver sees it, over the test protocol with the
// shared virtio test driver: offered features and configuration, transmit
// and receive through a stream back end, the control queue's receive
// modes, MAC table and VLAN filter, mergeable receive buffers, and
// hostile rings and control requests.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>

#include "hw/net/nic_ytest_util.h"
#include "hw/virtio/virtio_test_driver.h"

namespace {

using net_test::Frame;
using virtio_test::Buf;

// This has to stay equal to the mac= text that up() and the legacy test pass to the card, because
// frames sent to kMac are expected to pass the filter as the card's own.
constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x77};
constexpr uint64_t bit(unsigned b) { return 1ull << b; }
// These are bit positions, not masks, so each goes through bit() before it is combined;
// F_VERSION_1 is 32 and needs the 64-bit shift there.
enum : unsigned {
    F_CSUM = 0, F_GUEST_CSUM = 1, F_MAC = 5, F_HOST_TSO4 = 11, F_MRG_RXBUF = 15, F_STATUS = 16, F_CTRL_VQ = 17,
    F_CTRL_RX = 18, F_CTRL_VLAN = 19, F_VERSION_1 = 32,
};
constexpr uint64_t kBase = bit(F_VERSION_1) | bit(F_MAC) | bit(F_STATUS) | bit(F_CTRL_VQ) | bit(F_CTRL_RX);

// An Ethernet frame of LEN bytes to DST, optionally VLAN-tagged, with a
// payload pattern from SEED.
Frame eth(const uint8_t *dst, size_t len, uint8_t seed, int vid = -1)
{
    // The pattern fills the whole frame first, and the addresses and type then overwrite its
    // start. Neighbouring bytes differ by 7 modulo 256, so a shifted or truncated copy does not
    // compare equal, and two seeds differ at every payload byte. Nothing checks LEN: it must be at
    // least 14, or 18 with a tag.
    Frame f(len);
    for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seed + i * 7);
    memcpy(f.data(), dst, 6);
    static const uint8_t src[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
    memcpy(f.data() + 6, src, 6);
    size_t t = 12;
    // A negative vid means untagged. With vid 5, bytes 12 to 15 become 81 00 00 05 and the
    // EtherType moves from offset 12 to 16.
    if (vid >= 0) {
        f[12] = 0x81, f[13] = 0x00, f[14] = (uint8_t)(vid >> 8), f[15] = (uint8_t)vid;
        t = 16;
    }
    f[t] = 0x08, f[t + 1] = 0x00;
    return f;
}

// Holds one card, the guest driver talking to it and the driver's view of its queues. A test calls
// up() first, or does the same steps by hand for a legacy driver; post_rx(), deliver() and ctrl()
// all work on the queues set there.
class VirtioNetEngine : public NicYtest {
protected:
    // Brings the card up as a version 1 driver would: start it, map the BARs, negotiate, set up
    // the queues, and only then report the driver ready. OPTS is appended to the device string, so
    // it must begin with a comma, as ",rss=on" does.
    void up(uint64_t features, const std::string &opts = "")
    {
        ASSERT_TRUE(start_card("virtio-net-pci,mac=52:54:00:12:34:77" + opts)) << errors_;
        d_ = std::make_unique<virtio_test::Driver>([this](const std::string &c) { return cmd(c); }, kDevfn);
        d_->map_bars();
        negotiated_ = d_->init_modern(features);
        // With a single queue pair, queue 0 receives, queue 1 transmits and the control queue
        // follows at index 2. More pairs would move the control queue.
        rx_ = d_->setup_queue(0);
        tx_ = d_->setup_queue(1);
        ctrl_ = d_->setup_queue(2);
        d_->driver_ok();
    }
    unsigned hdr_len() const { return 12; }  // version 1: always the 12-byte header

    // Posts one device-writable buffer and returns its guest address. A version 1 frame starts 12
    // bytes in, so LEN must cover header and frame together.
    uint64_t post_rx(uint32_t len)
    {
        uint64_t a = d_->alloc(len);
        // The fill is neither zero nor frame data, so a header that reads back as zeros was really
        // written by the card.
        d_->fill(a, len, 0xcc);
        d_->add_chain(rx_, {{a, len, true}});
        d_->kick(rx_);
        return a;
    }
    // Sends a frame to the card and waits for COUNT used receive entries.
    std::vector<virtio_test::Driver::Used> deliver(const Frame &f, size_t count)
    {
        // A buffer must already be posted. COUNT is in used buffers, not frames: one 600-byte
        // frame spread over three 256-byte buffers needs a count of 3.
        net_test::send_frame(peer_, f);
        return d_->wait_used(rx_, count);
    }
    // One control command; returns its status byte (0xee: none written).
    uint8_t ctrl(uint8_t cls, uint8_t command, const std::vector<uint8_t> &data)
    {
        // The class and command bytes share one readable descriptor with the data, and the status
        // byte gets a writable descriptor of its own.
        std::vector<uint8_t> req = {cls, command};
        req.insert(req.end(), data.begin(), data.end());
        uint64_t h = d_->alloc(req.size()), st = d_->alloc(1);
        d_->write_bytes(h, req);
        // The card answers 0 for success and 1 for refusal, so 0xee can only mean that the status
        // was left untouched. A request that never completes returns the same value below.
        d_->fill(st, 1, 0xee);
        d_->add_chain(ctrl_, {{h, (uint32_t)req.size(), false}, {st, 1, true}});
        d_->kick(ctrl_);
        if (d_->wait_used(ctrl_, 1).size() != 1) return 0xee;
        return d_->read_bytes(st, 1)[0];
    }
    static std::vector<uint8_t> le32v(uint32_t v) { return le32(v); }

    std::unique_ptr<virtio_test::Driver> d_;
    // These belong to the current device setup. After a reset they must be assigned again from
    // setup_queue(), as the hostile ring test does.
    virtio_test::Queue rx_, tx_, ctrl_;
    uint64_t negotiated_ = 0;
};

TEST_F(VirtioNetEngine, FeaturesConfigurationTransmitAndReceive)
{
    // Three offloads are requested on top of kBase, so the exact comparison below shows that none
    // of them was granted.
    up(kBase | bit(F_CSUM) | bit(F_GUEST_CSUM) | bit(F_HOST_TSO4));
    // A stream back end carries no virtio headers: no offloads are offered.
    EXPECT_EQ(negotiated_, kBase);
    // The configuration space starts with the six address bytes, followed at offset 6 by the
    // 16-bit status, whose bit 0 is link up.
    EXPECT_EQ(d_->read_bytes(d_->device_cfg(0), 6), std::vector<uint8_t>(kMac, kMac + 6));
    EXPECT_EQ(d_->rd(2, d_->device_cfg(6)), 1u) << "link up";

    // Transmit: the header is the guest's, the frame goes to the back end.
    Frame out = eth(net_test::kGuestMac, 98, 3);
    uint64_t hdr = d_->alloc(hdr_len()), data = d_->alloc(out.size());
    d_->fill(hdr, hdr_len(), 0);
    d_->write_bytes(data, out);
    // Header and frame are separate descriptors of one chain. The back end must see just the 98
    // frame bytes, without the 12 in front.
    d_->add_chain(tx_, {{hdr, hdr_len(), false}, {data, (uint32_t)out.size(), false}});
    d_->kick(tx_);
    EXPECT_EQ(frame_from_card(), out);
    EXPECT_EQ(d_->wait_used(tx_, 1).size(), 1u);

    // Receive: a zero header in front of the frame.
    uint64_t buf = post_rx(2048);
    Frame in = eth(kMac, 300, 9);
    auto used = deliver(in, 1);
    ASSERT_EQ(used.size(), 1u);
    // The used length counts the header too: 12 + 300 = 312.
    EXPECT_EQ(used[0].len, hdr_len() + in.size());
    EXPECT_EQ(d_->read_bytes(buf, hdr_len()), std::vector<uint8_t>(hdr_len(), 0));
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), in.size()), in);
}

TEST_F(VirtioNetEngine, LegacyDriverUsesTheTenByteHeader)
{
    // up() is not used here because it negotiates the modern interface. No control queue is set
    // up, so ctrl() cannot be called in this test.
    ASSERT_TRUE(start_card("virtio-net-pci,mac=52:54:00:12:34:77")) << errors_;
    d_ = std::make_unique<virtio_test::Driver>([this](const std::string &c) { return cmd(c); }, kDevfn);
    d_->map_bars();
    // The legacy interface has only 32 feature bits, so F_VERSION_1 cannot be expressed and the
    // cast loses nothing from these two.
    d_->init_legacy((uint32_t)(bit(F_MAC) | bit(F_STATUS)));
    rx_ = d_->setup_queue(0);
    tx_ = d_->setup_queue(1);
    d_->driver_ok();
    // Without MSI-X the configuration follows the 20-byte legacy header.
    for (int i = 0; i < 6; i++) EXPECT_EQ(d_->in(1, (uint16_t)(d_->io_base_ + 20 + i)), kMac[i]) << i;

    Frame out = eth(net_test::kGuestMac, 70, 1);
    // Here header and frame share one 80-byte descriptor, so the card has to split it at byte 10
    // rather than at a descriptor boundary.
    std::vector<uint8_t> req(10, 0);
    req.insert(req.end(), out.begin(), out.end());
    uint64_t t = d_->alloc(req.size());
    d_->write_bytes(t, req);
    d_->add_chain(tx_, {{t, (uint32_t)req.size(), false}});
    d_->kick(tx_);
    EXPECT_EQ(frame_from_card(), out);

    uint64_t buf = post_rx(256);
    Frame in = eth(kMac, 90, 2);
    auto used = deliver(in, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, 10 + in.size());
    EXPECT_EQ(d_->read_bytes(buf + 10, in.size()), in);
}

TEST_F(VirtioNetEngine, MergeableBuffersAndFramesTooLargeForOneBuffer)
{
    up(kBase | bit(F_MRG_RXBUF));
    ASSERT_TRUE(negotiated_ & bit(F_MRG_RXBUF));
    // Braced initialisers run left to right, so b[0] is the first buffer posted and the one that
    // receives the header. The 12 + 600 = 612 bytes then split into 256, 256 and 100.
    uint64_t b[3] = {post_rx(256), post_rx(256), post_rx(256)};
    Frame in = eth(kMac, 600, 1);
    auto used = deliver(in, 3);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[0].len, 256u);
    EXPECT_EQ(used[1].len, 256u);
    EXPECT_EQ(used[2].len, hdr_len() + 600 - 512);
    // num_buffers is the last field of the 12-byte header, at offset 10, and tells the driver how
    // many buffers to join.
    EXPECT_EQ(d_->rd(2, b[0] + 10), 3u) << "num_buffers";
    // Only the first buffer starts with a header. It gives 244 frame bytes, and the others are
    // read from byte 0: 244 + 256 + 100 = 600.
    Frame got = d_->read_bytes(b[0] + hdr_len(), 256 - hdr_len());
    for (int i = 1; i < 3; i++) {
        auto part = d_->read_bytes(b[i], used[i].len);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, in);
}

TEST_F(VirtioNetEngine, WithoutMergingAFrameLargerThanTheBufferIsDropped)
{
    up(kBase);
    uint64_t buf = post_rx(512);
    // With the header, the big frame needs 1012 bytes and the small one 112, against a buffer of
    // 512.
    Frame big = eth(kMac, 1000, 2), small = eth(kMac, 100, 5);
    net_test::send_frame(peer_, big);
    // The buffer stays the guest's: the next frame that fits lands in it.
    auto used = deliver(small, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].len, hdr_len() + small.size());
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), small.size()), small);
}

TEST_F(VirtioNetEngine, ControlQueueReceiveFilter)
{
    up(kBase | bit(F_CTRL_VLAN));
    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    const uint8_t listed[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    // The command data is a 32-bit unicast count with its addresses, then a multicast count with
    // its own: 4 + 6 + 4 + 6 = 20 bytes. The short copy has 19, so its last address is incomplete.
    std::vector<uint8_t> table = le32v(1);
    table.insert(table.end(), listed, listed + 6);
    auto m = le32v(1);
    table.insert(table.end(), m.begin(), m.end());
    table.insert(table.end(), group, group + 6);
    std::vector<uint8_t> short_table = table;
    short_table.pop_back();

    // The rows run in order and leave state behind. Promiscuous mode must go off first, or the
    // frames meant to be dropped would arrive. The refused short table comes after the good one,
    // and the frames below still expect the good one's addresses to pass. VLAN ids are
    // little-endian: {0x00, 0x10} is 4096, one above the largest 12-bit id.
    struct Cmd {
        const char *what;
        uint8_t cls, command;
        std::vector<uint8_t> data;
        uint8_t status;
    } cmds[] = {
        {"promiscuous off", 0, 0, {0}, 0},
        {"MAC table: one unicast, one multicast", 1, 0, table, 0},
        {"multicast part one byte short", 1, 0, short_table, 1},
        {"VLAN 5 add is later; VLAN 4096 refused", 2, 0, {0x00, 0x10}, 1},
        {"VLAN id cut short", 2, 0, {0x05}, 1},
        {"announce acknowledged while none is pending", 3, 0, {}, 1},
        {"queue pairs without the multiqueue feature", 4, 0, {1, 0}, 1},
        {"unknown receive mode", 0, 9, {1}, 1},
        {"unknown class", 9, 0, {}, 1},
    };
    for (const Cmd &c : cmds) EXPECT_EQ(ctrl(c.cls, c.command, c.data), c.status) << c.what;

    // Each dropped frame is followed by an accepted one: the receive ring
    // shows only the accepted frames, in order.
    struct Rx {
        const char *what;
        Frame f;
        bool accepted;
    } frames[] = {
        {"another unicast address", eth(other, 64, 1), false},
        {"the card's own address", eth(kMac, 64, 2), true},
        {"a listed unicast address", eth(listed, 64, 3), true},
        {"a listed multicast group", eth(group, 64, 4), true},
        {"broadcast", eth(bcast, 64, 5), true},
        {"a VLAN nobody added", eth(kMac, 64, 6, 5), false},
        {"an unlisted multicast group", eth((const uint8_t *)"\x01\x00\x5e\x00\x00\x02", 64, 7), false},
    };
    for (const Rx &r : frames) {
        // There is one buffer per round. Were the unwanted frame let through, it would occupy this
        // buffer and the comparison with the 70-byte probe would fail.
        uint64_t buf = post_rx(256);
        if (!r.accepted) net_test::send_frame(peer_, r.f);
        Frame probe = r.accepted ? r.f : eth(kMac, 70, 0x40);
        auto used = deliver(probe, 1);
        ASSERT_EQ(used.size(), 1u) << r.what;
        EXPECT_EQ(d_->read_bytes(buf + hdr_len(), probe.size()), probe) << r.what;
    }

    // After adding VLAN 5 its frames pass; no-broadcast drops broadcast.
    EXPECT_EQ(ctrl(2, 0, {5, 0}), 0);
    EXPECT_EQ(ctrl(0, 5, {1}), 0);
    uint64_t buf = post_rx(256);
    // The same kind of frame, tagged with VLAN 5, was dropped in the table above, so the added id
    // is what lets it in.
    Frame tagged = eth(kMac, 64, 8, 5);
    auto used = deliver(tagged, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), tagged.size()), tagged);
    buf = post_rx(256);
    net_test::send_frame(peer_, eth(bcast, 64, 9));
    Frame probe = eth(kMac, 66, 10);
    used = deliver(probe, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), probe.size()), probe);

    // A new address by command: frames to it are the card's own.
    const uint8_t fresh[6] = {0x52, 0x54, 0x00, 0x01, 0x02, 0x03};
    // The fresh address is not in the MAC table, so its frame can pass only as the card's own. The
    // refused 5-byte command comes before that frame, which shows that a refusal leaves the
    // address in place.
    EXPECT_EQ(ctrl(1, 1, std::vector<uint8_t>(fresh, fresh + 6)), 0);
    EXPECT_EQ(ctrl(1, 1, std::vector<uint8_t>(fresh, fresh + 5)), 1) << "address of 5 bytes";
    buf = post_rx(256);
    Frame to_fresh = eth(fresh, 64, 11);
    used = deliver(to_fresh, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), to_fresh.size()), to_fresh);
}

// More multicast addresses than the MAC table holds next to the unicast
// ones: the table overflows into taking every multicast frame, so none the
// driver asked for is lost; unicast filtering still holds. A table that
// just fits keeps filtering multicast.
TEST_F(VirtioNetEngine, MulticastTableOverflowReceivesEveryGroup)
{
    up(kBase);
    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    const uint8_t listed[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    // The fourth byte, 0x7f, is always 0 in the generated groups, so this address cannot turn up
    // in a table by accident.
    const uint8_t unlisted_group[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01};
    auto group = [](unsigned i) { return std::vector<uint8_t>{0x01, 0x00, 0x5e, 0x00, (uint8_t)(i >> 8), (uint8_t)i}; };
    struct Case {
        const char *what;
        // Both counts share 64 entries: 1 + 63 fits and 1 + 64 does not. multicast must be at
        // least 1, because the last listed group is taken as multicast - 1.
        unsigned unicast, multicast;
        bool unlisted_group_passes;
    } cases[] = {
        {"one unicast and 63 groups fill the table", 1, 63, false},
        {"one unicast and 64 groups overflow it", 1, 64, true},
        {"no unicast and 65 groups overflow it", 0, 65, true},
        {"no unicast and 64 groups fill it", 0, 64, false},
    };
    EXPECT_EQ(ctrl(0, 0, {0}), 0) << "promiscuous off";
    // Gives each frame its own payload seed, so a leftover frame from an earlier round cannot pass
    // for the expected one.
    uint8_t tag = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> table = le32v(c.unicast);
        for (unsigned i = 0; i < c.unicast; i++) table.insert(table.end(), listed, listed + 6);
        auto m = le32v(c.multicast);
        table.insert(table.end(), m.begin(), m.end());
        for (unsigned i = 0; i < c.multicast; i++) {
            auto g = group(i);
            table.insert(table.end(), g.begin(), g.end());
        }
        // An overflowing table is still answered with success. Each table replaces the one before:
        // the listed unicast address stops passing in the third case, and the fitting fourth table
        // ends the overflow state left by the third.
        ASSERT_EQ(ctrl(1, 0, table), 0);
        struct Rx {
            const char *what;
            Frame f;
            bool accepted;
        } frames[] = {
            {"the first listed group", eth(group(0).data(), 64, tag++), true},
            {"the last listed group", eth(group(c.multicast - 1).data(), 64, tag++), true},
            {"a group nobody listed", eth(unlisted_group, 64, tag++), c.unlisted_group_passes},
            {"an unlisted unicast address", eth(other, 64, tag++), false},
            {"the listed unicast address", eth(listed, 64, tag++), c.unicast > 0},
        };
        for (const Rx &r : frames) {
            SCOPED_TRACE(r.what);
            uint64_t buf = post_rx(256);
            if (!r.accepted) net_test::send_frame(peer_, r.f);
            Frame probe = r.accepted ? r.f : eth(kMac, 70, tag++);
            auto used = deliver(probe, 1);
            ASSERT_EQ(used.size(), 1u);
            EXPECT_EQ(d_->read_bytes(buf + hdr_len(), probe.size()), probe);
        }
    }
}

// RSS records: hash types, table mask, unclassified queue, table,
// max_tx_vq, key length, key.
std::vector<uint8_t> rss_record(uint32_t types, uint16_t mask, const std::vector<uint16_t> &table, uint16_t pairs,
                                unsigned key_len)
{
    // Multi-byte fields are little-endian. The two zeros at the end are the unclassified queue, so
    // unhashed packets go to queue 0.
    std::vector<uint8_t> r = {(uint8_t)types, (uint8_t)(types >> 8), (uint8_t)(types >> 16), (uint8_t)(types >> 24),
                              (uint8_t)mask, (uint8_t)(mask >> 8), 0, 0};
    for (uint16_t t : table) r.insert(r.end(), {(uint8_t)t, (uint8_t)(t >> 8)});
    r.insert(r.end(), {(uint8_t)pairs, (uint8_t)(pairs >> 8), (uint8_t)key_len});
    // The length byte above carries key_len as given, while at most 40 key bytes follow it. A full
    // record with four table entries is 8 + 8 + 3 + 40 = 59 bytes.
    for (unsigned i = 0; i < key_len && i < 40; i++) r.push_back((uint8_t)(0x6d + i));
    return r;
}

TEST_F(VirtioNetEngine, RssConfigurationCommands)
{
    // Bit 60 is the RSS feature. The test both enables it on the card and requests it as the
    // driver.
    up(kBase | bit(60), ",rss=on");
    ASSERT_TRUE(negotiated_ & bit(60));
    EXPECT_EQ(d_->rd(2, d_->device_cfg(18)), 128u) << "indirection table length";
    EXPECT_EQ(d_->rd(4, d_->device_cfg(20)), 0x1ffu) << "supported hash types";
    // The mask is the table size minus one, and the size must be a power of two: mask 3 means four
    // entries, while mask 2 would mean three. Mask 0xffff stands for 65536 entries, far above the
    // 128 reported, and adding one to it wraps to 0 in 16 bits. The valid configuration comes last
    // so that it is in force for the frame sent afterwards.
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
        uint8_t status;
    } cases[] = {
        {"key length 0 and no hash types: RSS off", rss_record(0, 0, {0}, 1, 0), 0},
        {"key length 0 with hash types", rss_record(3, 0, {0}, 1, 0), 1},
        {"table of 3 entries", rss_record(3, 2, {0, 0, 0}, 1, 40), 1},
        {"table mask 0xffff", rss_record(3, 0xffff, {}, 1, 40), 1},
        {"more pairs than the card has", rss_record(3, 3, {0, 0, 0, 0}, 2, 40), 1},
        {"key of 41 bytes", rss_record(3, 0, {0}, 1, 41), 1},
        {"key cut short", [] { auto r = rss_record(3, 0, {0}, 1, 40); r.resize(r.size() - 1); return r; }(), 1},
        {"a full configuration", rss_record(0x3f, 3, {0, 0, 0, 0}, 1, 40), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(ctrl(4, 1, c.record), c.status) << c.what;
    // Frames still arrive on the one pair.
    uint64_t buf = post_rx(256);
    Frame in = eth(kMac, 64, 4);
    auto used = deliver(in, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), in.size()), in);
}

TEST_F(VirtioNetEngine, HostileRingsBreakTheDeviceUntilReset)
{
    up(kBase);
    // The actions build their chains by hand because ctrl() always supplies a valid request and
    // status byte. They read the queue members when called, so each uses the rings made after the
    // previous reset.
    struct Case {
        const char *what;
        std::function<void()> act;
    } cases[] = {
        {"control request without a status byte",
         [&] {
             uint64_t h = d_->alloc(2);
             d_->add_chain(ctrl_, {{h, 2, false}});
             d_->kick(ctrl_);
         }},
        {"control request of one byte",
         [&] {
             // A control request needs two bytes, class and command, so this one is cut off even
             // though its status byte is present.
             uint64_t h = d_->alloc(1), st = d_->alloc(1);
             d_->add_chain(ctrl_, {{h, 1, false}, {st, 1, true}});
             d_->kick(ctrl_);
         }},
        {"transmit request with only device-writable buffers",
         [&] {
             uint64_t h = d_->alloc(64);
             d_->add_chain(tx_, {{h, 64, true}});
             d_->kick(tx_);
         }},
        {"transmit request shorter than the header",
         [&] {
             // Four bytes cannot hold the 12-byte header negotiated here.
             uint64_t h = d_->alloc(4);
             d_->add_chain(tx_, {{h, 4, false}});
             d_->kick(tx_);
         }},
        {"receive buffer the device may only read",
         [&] {
             uint64_t h = d_->alloc(256);
             d_->add_chain(rx_, {{h, 256, false}});
             d_->kick(rx_);
             // The frame gives the card a reason to take the posted buffer, which it then finds it
             // cannot write to.
             net_test::send_frame(peer_, eth(kMac, 64, 1));
         }},
    };
    for (const Case &c : cases) {
        c.act();
        EXPECT_TRUE(d_->wait_status(virtio_test::kNeedsReset)) << c.what;
        // Reset and set the device up again.
        d_->init_modern(kBase);
        // The reset discards the old rings, so all three queues are built anew before the driver
        // reports ready; the BARs stay mapped from up().
        rx_ = d_->setup_queue(0);
        tx_ = d_->setup_queue(1);
        ctrl_ = d_->setup_queue(2);
        d_->driver_ok();
        EXPECT_EQ(d_->status() & virtio_test::kNeedsReset, 0) << c.what;
    }
    // The device still works.
    uint64_t buf = post_rx(256);
    Frame in = eth(kMac, 64, 2);
    auto used = deliver(in, 1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(d_->read_bytes(buf + hdr_len(), in.size()), in);
}

}  // namespace
