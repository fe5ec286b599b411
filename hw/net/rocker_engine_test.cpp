// The rocker switch over the test protocol: two switches on the i440FX
// board ("rocker" at slot 3, "sw2" at slot 4), their MSI-X vectors
// delivered as writes into guest RAM. Test registers and test DMA, the
// shared split-write latch, ring sizes and heads, the command ring's
// completions and credits, device reset, and hostile rings.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"
#include "hw/net/rocker_ytest_util.h"
#include "system/ytest_engine_util.h"

namespace {

// Each read or write goes through the guest bus, so a case depends on the registers the previous
// one left. This switch has no ports, which is why the port count is 0 and a third ring's size
// reads 0.
TEST_F(RockerEngine, TestRegistersAndIdentity)
{
    // SWITCH_ID read little-endian gives the bytes 52 54 00 12 35 01, the MAC that port 1 reports
    // in PortSettingsCommands. The second switch differs in the fifth byte, 0x36.
    const struct {
        uint64_t addr;
        const char *op;
        uint64_t want;
    } reads[] = {
        {kBar0, "readl", 0xdeadbabe},       {kBar0 + 0xc, "readl", 0xdeadbabe},
        {kBar0 + 8, "readq", 0xdeadbabedeadbabeull}, {kBar0 + PORT_COUNT, "readl", 0},
        {kBar0 + SWITCH_ID, "readq", 0x013512005452ull}, {kSw2Bar0 + SWITCH_ID, "readq", 0x013612005452ull},
        {kBar0 + 0x1000 + 32 * 2, "readl", 0},  // no third ring without ports
    };
    for (const auto &r : reads) EXPECT_EQ(rd(r.addr, r.op), r.want) << hex(r.addr);
    // The device ID 0x0006 is in the upper half, the vendor ID 0x1b36 in the lower.
    EXPECT_EQ(cfg_read(3, 0) , 0x00061b36u);
    // The shift drops the revision byte and leaves the 24-bit class code.
    EXPECT_EQ(cfg_read(3, 8) >> 8, 0x028000u);
    wr(kBar0 + TEST_REG, 0x1234);
    // The test registers read back twice what was written: 0x1234 * 2 = 0x2468.
    EXPECT_EQ(rd(kBar0 + TEST_REG), 0x2468u);
    wr(kBar0 + TEST_REG64, 0x80000001);
    // The low half only waits in the latch; this write of the high half commits both. 0x180000001
    // doubled is 0x300000002, so the carry has to cross the halves.
    wr(kBar0 + TEST_REG64 + 4, 0x1);
    EXPECT_EQ(rd(kBar0 + TEST_REG64, "readq"), 0x300000002ull);
    // A single 8-byte write replaces both halves at once, so the high half left by the previous
    // step reads 0.
    wr(kBar0 + TEST_REG64, 0x11, "writeq");
    EXPECT_EQ(rd(kBar0 + TEST_REG64 + 4), 0u);
    EXPECT_EQ(rd(kBar0 + TEST_REG64), 0x22u);
    // The latch is shared: ring 0's low half goes into ring 1's address.
    wr(ring(0, R_ADDR), 0x5000);
    wr(ring(1, R_ADDR + 4), 0x2);
    EXPECT_EQ(rd(ring(1, R_ADDR), "readq"), 0x200005000ull);
    EXPECT_EQ(rd(ring(0, R_ADDR), "readq"), 0u);
    // Test interrupts go only to vectors that exist.
    fired();
    wr(kBar0 + TEST_IRQ, 2);
    // Vector 4 is past the end for a switch without ports and is dropped; with two ports,
    // PortEnableLinkEvents gets vector 7 delivered.
    wr(kBar0 + TEST_IRQ, 4);
    EXPECT_EQ(fired(), std::vector<int>{2});
}

// The cases share one buffer and run in order: control 2 fills it with 0x96, 3 leaves it alone and
// raises nothing, 4 inverts 0x96 to 0x69, and 1 clears it. Reordering them changes the expected
// bytes.
TEST_F(RockerEngine, TestDma)
{
    const struct {
        uint32_t ctrl;
        std::vector<uint8_t> want;
        bool irq;
    } cases[] = {
        {2, {0x96, 0x96, 0x96, 0x96, 0x11}, true},
        {3, {0x96, 0x96, 0x96, 0x96, 0x11}, false},
        {4, {0x69, 0x69, 0x69, 0x69, 0x11}, true},
        {1, {0, 0, 0, 0, 0x11}, true},
    };
    // The fifth byte lies just past the 4-byte transfer and must stay 0x11 throughout.
    write_bytes(kBufs, {1, 2, 3, 4, 0x11});
    wr(kBar0 + TEST_DMA_ADDR, kBufs, "writeq");
    // Only the low 16 bits of the size are kept: 0x10004 becomes 4.
    wr(kBar0 + TEST_DMA_SIZE, 0x10004);
    EXPECT_EQ(rd(kBar0 + TEST_DMA_SIZE), 4u);
    fired();
    for (const auto &c : cases) {
        wr(kBar0 + TEST_DMA_CTRL, c.ctrl);
        std::vector<uint8_t> got;
        for (int i = 0; i < 5; i++) got.push_back((uint8_t)rd(kBufs + i, "readb"));
        EXPECT_EQ(got, c.want) << c.ctrl;
        EXPECT_EQ(fired(), c.irq ? std::vector<int>{2} : std::vector<int>{}) << c.ctrl;
    }
    // Outside RAM nothing is read or written, and nothing breaks.
    wr(kBar0 + TEST_DMA_ADDR, 0xfffffffffff0ull, "writeq");
    wr(kBar0 + TEST_DMA_SIZE, 0xffff);
    // Inverting needs both a read and a write of the buffer, so this one command tries both
    // directions at the bad address.
    wr(kBar0 + TEST_DMA_CTRL, 4);
    EXPECT_EQ(rd(kBar0), 0xdeadbabeu);
}

// Ring 1 suits this test because moving its head only offers buffers for events. Nothing is
// consumed, so the tail stays 0 throughout.
TEST_F(RockerEngine, RingSizesAndHeads)
{
    // A refused size leaves the previous one in place, so each expected value carries over.
    // Accepted here are the powers of two 2, 8 and 65536; 0, 1, 3 and 131072 are not.
    const struct {
        uint32_t size;
        uint32_t want;
    } sizes[] = {{8, 8}, {3, 8}, {1, 8}, {131072, 8}, {65536, 65536}, {0, 65536}, {2, 2}};
    for (const auto &s : sizes) {
        wr(ring(1, R_SIZE), s.size);
        EXPECT_EQ(rd(ring(1, R_SIZE)), s.want) << s.size;
    }
    wr(ring(1, R_SIZE), 8);
    wr(ring(1, R_HEAD), 5);
    EXPECT_EQ(rd(ring(1, R_HEAD)), 0u);  // no base address yet
    wr(ring(1, R_ADDR), kRing + 4, "writeq");
    EXPECT_EQ(rd(ring(1, R_ADDR), "readq"), 0u);  // misaligned
    wr(ring(1, R_ADDR), kRing, "writeq");
    // With size 8 and tail 0, the head may only move forward without reaching the tail. From 5, 7
    // is accepted; 0 would meet the tail, 3 would pass it, and 8 is no slot at all.
    const struct {
        uint32_t head;
        uint32_t want;
    } heads[] = {{5, 5}, {8, 5}, {3, 5}, {0, 5}, {7, 7}, {6, 7}};
    for (const auto &h : heads) {
        wr(ring(1, R_HEAD), h.head);
        EXPECT_EQ(rd(ring(1, R_HEAD)), h.want) << h.head;
    }
    EXPECT_EQ(rd(ring(1, R_TAIL)), 0u);  // no events were posted
    // Writing 1 to the ring's control register resets that ring. The values are ORed so that one
    // comparison shows all of them are 0.
    wr(ring(1, R_CTRL), 1);
    EXPECT_EQ(rd(ring(1, R_SIZE)) | rd(ring(1, R_HEAD)) | rd(ring(1, R_ADDR), "readq"), 0u);
}

// A table of command descriptors on ring 0: each completes with its
// status, its cookie untouched; the first completion raises vector 0 and
// credits gate the next.
TEST_F(RockerEngine, CommandRingCompletionsAndCredits)
{
    auto u16 = [](uint16_t v) { return std::vector<uint8_t>{(uint8_t)v, (uint8_t)(v >> 8)}; };
    // Builds a command as a type record (1) and an info nest (2) holding the port number. A
    // negative type or a false with_info leaves that record out. The port must fit in one byte.
    auto cmd_buf = [&](int type, bool with_info, uint32_t pport) {
        std::vector<uint8_t> b, info;
        if (type >= 0) tlv(b, 1, u16((uint16_t)type));
        tlv(info, 1, {(uint8_t)pport, 0, 0, 0});
        if (with_info) tlv(b, 2, info);
        return b;
    };
    // The descriptor's size is given apart from the bytes in RAM, so a case can promise more or
    // less than it holds. Bit 15 is set in failures too; plain 0x8000 is success.
    const struct {
        const char *what;
        std::vector<uint8_t> buf;
        uint16_t size;
        uint16_t status;
    } cases[] = {
        {"no buffer", {}, 0, 0x8006},
        {"no TLVs", {0}, 64, 0x8016},
        {"type without info", cmd_buf(1, false, 1), 64, 0x8016},
        {"info without type", cmd_buf(-1, true, 1), 64, 0x8016},
        {"port settings of a port that does not exist", cmd_buf(1, true, 1), 64, 0x8016},
        {"set port settings of port 0", cmd_buf(2, true, 0), 64, 0x8016},
        {"flow command without a cookie", cmd_buf(3, true, 0), 64, 0x8016},
        {"group statistics", cmd_buf(10, true, 0), 64, 0x8016},
        {"unknown command", cmd_buf(11, true, 0), 64, 0x8016},
        {"record longer than the buffer", {1, 0, 0, 0, 200, 0, 0, 0}, 8, 0x8016},
    };
    uint32_t n = sizeof(cases) / sizeof(cases[0]);
    for (uint32_t i = 0; i < n; i++) {
        write_bytes(kBufs + 0x100 * i, cases[i].buf);
        desc(i, kBufs + 0x100 * i, 0xc00c1e00 + i, cases[i].size);
    }
    wr(ring(0, R_ADDR), kRing, "writeq");
    // The size must stay above the number of cases, since a head equal to the size is refused.
    wr(ring(0, R_SIZE), 16);
    fired();
    // The head write processes the whole batch before it returns, so the tail can be read at once
    // without waiting.
    wr(ring(0, R_HEAD), n);
    EXPECT_EQ(rd(ring(0, R_TAIL)), n);
    EXPECT_EQ(rd(ring(0, R_CREDITS)), n);
    // Ten completions raise one interrupt: the first leaves a credit outstanding, which holds back
    // the other nine.
    EXPECT_EQ(fired(), std::vector<int>{0});
    // In each 32-byte descriptor the cookie is at offset 8 and the status at offset 30.
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(rd(kRing + 32 * i + 30, "readw"), cases[i].status) << cases[i].what;
        EXPECT_EQ(rd(kRing + 32 * i + 8, "readq"), 0xc00c1e00 + i) << cases[i].what;
    }
    // Returning some credits raises the vector again; more than remain
    // clears them silently.
    wr(ring(0, R_CREDITS), 2);
    // Eight of the ten credits are still outstanding, so the vector fires again to tell the driver
    // there is more to collect.
    EXPECT_EQ(rd(ring(0, R_CREDITS)), n - 2);
    EXPECT_EQ(fired(), std::vector<int>{0});
    wr(ring(0, R_CREDITS), 100);
    EXPECT_EQ(rd(ring(0, R_CREDITS)), 0u);
    EXPECT_EQ(fired(), std::vector<int>{});
    // Device reset: rings unconfigured, test values cleared, the latch kept.
    wr(kBar0 + TEST_REG, 7);
    // Only the low half is written, so 0xabc sits in the latch across the reset. The write of the
    // high half after it commits 0xabc, which reads back doubled.
    wr(kBar0 + TEST_REG64, 0xabc);
    wr(kBar0 + CONTROL, 1);
    EXPECT_EQ(rd(ring(0, R_SIZE)) | rd(ring(0, R_TAIL)) | rd(kBar0 + TEST_REG), 0u);
    wr(kBar0 + TEST_REG64 + 4, 0);
    EXPECT_EQ(rd(kBar0 + TEST_REG64), 0xabcu * 2);
}

// Rings of 65536 slots given all at once, descriptors of random bytes and
// buffers of the largest size: every descriptor completes and the engine
// keeps answering.
TEST_F(RockerEngine, HostileRings)
{
    // A fixed seed makes the random descriptors the same in every run.
    uint32_t x = 99;
    for (uint32_t i = 0; i < 64; i++) {
        // Eight 32-bit words make up one descriptor; words 0 and 1 are the low and high halves of
        // its buffer address.
        for (int w = 0; w < 8; w++) {
            x = x * 1103515245u + 12345u;
            uint32_t v = x;
            if (w == 1) v &= 0x3f;  // buffers somewhere in the first 4 GiB ...
            if (w == 0 && i % 4) v = (uint32_t)(kBufs + 0x100 * (i % 16));  // ... or in RAM
            wr(kRing + 32 * i + 4 * w, v);
        }
    }
    for (uint32_t i = 0; i < 256; i++) {
        x = x * 1103515245u + 12345u;
        wr(kBufs + 4 * i, x);
    }
    wr(ring(0, R_ADDR), kRing, "writeq");
    wr(ring(0, R_SIZE), 65536);
    // 65535 is the most a ring of 65536 slots can hold, because a head equal to the tail means
    // empty.
    wr(ring(0, R_HEAD), 65535);
    EXPECT_EQ(rd(ring(0, R_TAIL)), 65535u);
    // Moving on from 65535 to 3 hands over four descriptors: slots 65535, 0, 1 and 2.
    wr(ring(0, R_HEAD), 3);  // wraps
    EXPECT_EQ(rd(ring(0, R_TAIL)), 3u);
    EXPECT_EQ(rd(kBar0), 0xdeadbabeu);
}


TEST_F(RockerPorts, PortEnableLinkEvents)
{
    EXPECT_EQ(rd(kBar0 + PORT_COUNT), 2u);
    fired();
    wr(kBar0 + TEST_IRQ, 7);
    wr(kBar0 + TEST_IRQ, 8);
    EXPECT_EQ(fired(), std::vector<int>{7});
    constexpr uint64_t kEvRing = kRing + 0x1000, kEvBufs = kBufs + 0x1000;
    for (uint32_t i = 0; i < 2; i++) {
        wr(kEvRing + 32 * i, kEvBufs + 0x100 * i, "writeq");
        // This 4-byte write sets the buffer size at offset 16 to 64 and clears the record length
        // at offset 18, which the device fills in later.
        wr(kEvRing + 32 * i + 16, 64);
    }
    wr(ring(1, R_ADDR), kEvRing, "writeq");
    wr(ring(1, R_SIZE), 4);
    // Two buffers are offered, so exactly two events fit before the tail catches up with the head.
    wr(ring(1, R_HEAD), 2);
    std::vector<uint8_t> up, down;
    tlv(up, 1, u(1, 4));
    std::vector<uint8_t> info;
    tlv(info, 1, u(1, 4));
    tlv(info, 2, {1});
    tlv(up, 2, info);
    down = up;
    // Records have an 8-byte header and are padded to 8 bytes. The type record takes 16, the nest
    // header 8, the port record 16 and the last header 8, which puts the value at 48.
    down[48] = 0;  // the link-up byte
    // Bit n of the enable mask stands for port n, so 0x2 is port 1 and 0x4 is port 2. Only a
    // change of link state posts an event, and the link register follows even when the event finds
    // no buffer.
    const struct {
        const char *what;
        uint64_t enable;
        uint32_t tail, link;
        bool irq;
    } steps[] = {
        {"enable port 1", 0x2, 1, 0x2, true},
        {"enable it again", 0x2, 1, 0x2, false},
        {"disable it", 0x0, 2, 0x0, false},  // the driver holds a credit
        {"ring full: the event is lost", 0x4, 2, 0x4, false},
    };
    for (const auto &st : steps) {
        wr(kBar0 + 0x318, st.enable, "writeq");
        EXPECT_EQ(rd(ring(1, R_TAIL)), st.tail) << st.what;
        EXPECT_EQ(rd(kBar0 + 0x310, "readq"), st.link) << st.what;
        EXPECT_EQ(rd(kBar0 + 0x318, "readq"), st.enable) << st.what;
        EXPECT_EQ(!fired().empty(), st.irq) << st.what;
    }
    for (uint32_t i = 0; i < 2; i++) {
        // The device reports how much it wrote at offset 18: 16 for the type record plus 40 for
        // the nest, 56 in all.
        EXPECT_EQ(rd(kEvRing + 32 * i + 30, "readw"), 0x8000u) << i;
        EXPECT_EQ(rd(kEvRing + 32 * i + 18, "readw"), 56u) << i;
        std::vector<uint8_t> got;
        for (int j = 0; j < 56; j++) got.push_back((uint8_t)rd(kEvBufs + 0x100 * i + j, "readb"));
        EXPECT_EQ(got, i == 0 ? up : down) << i;
    }
    // Device reset disables every port.
    wr(kBar0 + CONTROL, 1);
    EXPECT_EQ(rd(kBar0 + 0x318, "readq") | rd(kBar0 + 0x310, "readq"), 0u);
}

TEST_F(RockerPorts, PortSettingsCommands)
{
    std::vector<uint8_t> pport1;
    tlv(pport1, 1, u(1, 4));
    std::vector<uint8_t> want;
    {
        std::vector<uint8_t> in;
        tlv(in, 1, u(1, 4));
        tlv(in, 2, u(10000, 4));
        tlv(in, 3, {1});
        tlv(in, 4, {0});
        tlv(in, 5, {0x52, 0x54, 0x00, 0x12, 0x35, 0x01});
        tlv(in, 6, {0});
        tlv(in, 7, {0});
        tlv(in, 8, {'s', 'w', 'p', '1'});
        tlv(want, 2, in);
    }
    // Eight records of 16 bytes each after padding, plus the nest's 8-byte header.
    ASSERT_EQ(want.size(), 136u);
    // A buffer of 128 bytes is 8 short of the reply and gets its own status; 136 is just enough.
    EXPECT_EQ(command(1, pport1, 128), 0x805a);
    EXPECT_EQ(command(1, pport1, 136), 0x8000);
    std::vector<uint8_t> got = result(136);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << i;
    std::vector<uint8_t> port2;
    tlv(port2, 1, u(2, 4));
    EXPECT_EQ(command(1, port2, 200), 0x8000);
    // Offset 85: the nest header (8), four records (64) and the MAC's header (8) come before its
    // six bytes at 80 to 85.
    EXPECT_EQ(result(136)[85], 0x02);  // its MAC's last byte
    std::vector<uint8_t> port3;
    tlv(port3, 1, u(3, 4));
    EXPECT_EQ(command(1, port3, 200), 0x8016);

    // Speed and duplex without autoneg store none of them; learning is
    // still applied. A short MAC or another world fails after that.
    std::vector<uint8_t> set = pport1;
    tlv(set, 2, u(1000, 4));
    tlv(set, 3, {0});
    tlv(set, 7, {1});
    EXPECT_EQ(command(2, set, 128), 0x8000);
    std::vector<uint8_t> bad_mac = pport1, bad_mode = pport1;
    tlv(bad_mac, 5, {1, 2, 3, 4, 5});
    tlv(bad_mode, 6, {1});
    EXPECT_EQ(command(2, bad_mac, 128), 0x8016);
    EXPECT_EQ(command(2, bad_mode, 128), 0x8016);
    EXPECT_EQ(command(1, pport1, 136), 0x8000);
    got = result(136);
    // The speed value starts at 8 + 16 + 8 = 32. Two bytes are enough to tell 10000 from the
    // refused 1000.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 32, got.begin() + 34), u(10000, 2));  // speed kept
    EXPECT_EQ(got[0x78 - 8], 1);  // learning
    // Speed, duplex and autoneg given together are stored; they read back at offsets 32, 48 and
    // 64.
    std::vector<uint8_t> full = pport1;
    tlv(full, 2, u(40000, 4));
    tlv(full, 3, {0});
    tlv(full, 4, {1});
    EXPECT_EQ(command(2, full, 128), 0x8000);
    EXPECT_EQ(command(1, pport1, 136), 0x8000);
    got = result(136);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 32, got.begin() + 36), u(40000, 4));
    EXPECT_EQ(got[48], 0);
    EXPECT_EQ(got[64], 1);
}

// Port 1's back end is a stream to the test.
class RockerTx : public RockerPorts {
protected:
    void SetUp() override
    {
        // The listener must exist before the base SetUp, because switches() puts port_ into the
        // arguments of the back end that connects to it.
        listener_ = net_test::listen_loopback(&port_);
        RockerPorts::SetUp();
        ASSERT_TRUE(net_test::wait_readable(listener_));
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override
    {
        // The descriptors may still be -1, as a failed assertion ends SetUp early.
        if (peer_ >= 0) close(peer_);
        if (listener_ >= 0) close(listener_);
        RockerPorts::TearDown();
    }
    std::vector<std::string> switches() override
    {
        return {"-netdev", "stream,id=n1,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port_),
                "-netdev", "user,id=n2", "-device",
                R"({"driver": "rocker", "name": "sw", "ports": ["n1", "n2"], "addr": "3"})"};
    }
    // Gives ring 2 (port 1's transmit ring) a descriptor of TLVS; returns
    // its completion status.
    uint16_t transmit(const std::vector<uint8_t> &tlvs)
    {
        constexpr uint64_t kTxRing = kRing + 0x2000, kTxBufs = kBufs + 0x8000;
        if (!tx_ring_) {
            wr(ring(2, R_ADDR), kTxRing, "writeq");
            wr(ring(2, R_SIZE), 8);
            tx_ring_ = true;
        }
        uint32_t slot = (uint32_t)rd(ring(2, R_HEAD));
        write_bytes(kTxBufs + 0x400 * slot, tlvs);
        wr(kTxRing + 32 * slot, kTxBufs + 0x400 * slot, "writeq");
        // One word holds two 16-bit fields: the buffer size in the low half and the length of the
        // records in the high half.
        wr(kTxRing + 32 * slot + 16, 0x400 | (uint32_t)tlvs.size() << 16);
        // Clears the status in the upper half of this word. The test transmits ten times on eight
        // slots, so a reused slot would otherwise still show its old status.
        wr(kTxRing + 32 * slot + 28, 0);
        wr(ring(2, R_HEAD), (slot + 1) % 8);
        return (uint16_t)rd(kTxRing + 32 * slot + 30, "readw");
    }
    // The fragments nest of N fragments of LEN bytes each at kFrame.
    static std::vector<uint8_t> frags(int n, uint16_t len, bool bad = false)
    {
        std::vector<uint8_t> nest;
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> f;
            // Fragments lie back to back, so gathering them in order gives a plain prefix of the
            // frame at kFrame.
            tlv(f, 1, u(kFrame + (uint64_t)len * i, 8));
            tlv(f, 2, u(len, 2));
            // With bad set, the last fragment's record gets type 9 instead of 1.
            tlv(nest, bad && i == n - 1 ? 9 : 1, f);
        }
        std::vector<uint8_t> out;
        tlv(out, 5, nest);
        return out;
    }
    static constexpr uint64_t kFrame = 0x380000;
    int listener_ = -1, peer_ = -1, port_ = 0;
    bool tx_ring_ = false;
};

TEST_F(RockerTx, TransmitRingSendsOutOfThePort)
{
    std::vector<uint8_t> frame(64 * 17);
    // The pattern repeats only every 256 bytes, so neighbouring 64-byte fragments that are swapped
    // or lost show up in the comparison.
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 7 + 1);
    write_bytes(kFrame, frame);
    wr(kBar0 + 0x318, 0x2, "writeq");
    std::vector<uint8_t> tso;
    tlv(tso, 1, {4});
    tlv(tso, 3, u(1400, 2));
    std::vector<uint8_t> tso_ok = tso;
    tlv(tso_ok, 4, u(54, 2));
    std::vector<uint8_t> tso_frags = frags(1, 64);
    tso_ok.insert(tso_ok.end(), tso_frags.begin(), tso_frags.end());
    tso.insert(tso.end(), tso_frags.begin(), tso_frags.end());
    // Status and sending are checked apart: 17 fragments, one over the limit, complete with 0x8000
    // although nothing leaves the port.
    const struct {
        const char *what;
        std::vector<uint8_t> tlvs;
        uint16_t status;
        size_t sent;  // bytes of the frame that leave, 0 for none
    } cases[] = {
        {"no fragments", {}, 0x8016, 0},
        {"17 fragments", frags(17, 64), 0x8000, 0},
        {"a fragment record of another type", frags(3, 64, true), 0x8016, 0},
        {"segmentation without header length", tso, 0x8016, 0},
        {"segmentation asked for: sent as it is", tso_ok, 0x8000, 64},
        {"16 fragments", frags(16, 64), 0x8000, 64 * 16},
        {"one fragment", frags(1, 60), 0x8000, 60},
    };
    std::vector<std::vector<uint8_t>> expected;
    for (const auto &c : cases) {
        std::vector<uint8_t> t = c.tlvs;
        // An empty case still gets one record of another type, so that it tests missing fragments
        // and not an empty descriptor.
        if (t.empty()) tlv(t, 1, {0});
        EXPECT_EQ(transmit(t), c.status) << c.what;
        if (c.sent) expected.emplace_back(frame.begin(), frame.begin() + (long)c.sent);
    }
    // Frames are read only after all cases have run. One sent by mistake would arrive in place of
    // the next expected frame.
    for (const auto &want : expected) EXPECT_EQ(net_test::recv_frame(peer_), want) << want.size();
    // A disabled port sends nothing but still completes.
    wr(kBar0 + 0x318, 0, "writeq");
    EXPECT_EQ(transmit(frags(1, 61)), 0x8000);
    wr(kBar0 + 0x318, 0x2, "writeq");
    EXPECT_EQ(transmit(frags(1, 62)), 0x8000);
    // The 62-byte frame arriving next proves that the 61-byte one was dropped and not merely
    // delayed.
    EXPECT_EQ(net_test::recv_frame(peer_).size(), 62u);
}

TEST(RockerRealize, RefusedConfigurations)
{
    // The first name has ten characters, one too many. The third case needs two devices, since the
    // clash appears only when the second is created.
    const struct {
        std::vector<std::string> devices;
        const char *message;
    } cases[] = {
        {{"rocker,name=abcdefghij"}, "name too long; please shorten to at most 9 chars"},
        {{"rocker,world=l2l3"}, "invalid argument requested world l2l3 does not exist"},
        {{"rocker,name=sw", "rocker,name=sw"}, "sw already exists"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none"};
        for (const auto &d : c.devices) {
            args.push_back("-device");
            args.push_back(d);
        }
        int status = 0;
        std::string err;
        engine_run_batch(args, "", &status, &err);
        EXPECT_NE(status, 0) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// The fixed slot 2 gives the device path 0000:00:02.0 in the error. The answer to quit shows that
// the machine goes on after the refusal.
TEST(RockerRealize, MachineWithASwitchRefusesMigration)
{
    engine_expect_exchanges(
        {"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none", "-device", "rocker,addr=2",
         "-ymp", "stdio"},
        {{R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
         {R"({"execute": "migrate", "arguments": {"uri": "exec:cat >/dev/null"}})",
          R"({"error": {"class": "GenericError", "desc": "State blocked by non-migratable device '0000:00:02.0/rocker'"}})"},
         {R"({"execute": "quit"})", R"({"return": {}})"}});
}

}  // namespace
