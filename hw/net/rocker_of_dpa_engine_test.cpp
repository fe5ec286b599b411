// The rocker switch's OF-DPA world over the test protocol: a switch "sw"
// with three ports whose back ends are streams to the test, flows and
// groups programmed through the command ring, frames sent into a port's
// back end and read where the tables send them (other ports, or the
// port's receive ring), refused flows and groups, and the YMP and
// human-monitor queries that list what was programmed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/net/rocker_ytest_util.h"
#include "monitor/engine_socket_test_util.h"
#include "net/net_test_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both addresses have the lowest bit of the first byte clear, so they are unicast and can be used
// in exact bridging matches. Frames built by frame() carry kSrc as their source; the learning test
// relies on it when it programs or reads back a source address.
const Bytes kDst = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, kSrc = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A frame from SRC to DST, tagged with VLAN when it is non-zero.
net_test::Frame frame(const Bytes &dst, uint16_t vlan, uint8_t fill)
{
    // Layout: destination at bytes 0 to 5, source at 6 to 11, optional 4-byte tag, EtherType
    // 0x0800, then 46 payload bytes counting up from FILL. That makes 60 bytes untagged and 64
    // tagged. Different FILL values let a test tell otherwise equal frames apart.
    net_test::Frame f(dst.begin(), dst.end());
    f.insert(f.end(), kSrc.begin(), kSrc.end());
    if (vlan) {
        // The tag is the 0x8100 marker and the VLAN number high byte first: VLAN 200 gives 81 00
        // 00 c8. Numbers below 4096 leave the priority bits zero.
        f.insert(f.end(), {0x81, 0x00, (uint8_t)(vlan >> 8), (uint8_t)vlan});
    }
    f.insert(f.end(), {0x08, 0x00});
    for (int i = 0; i < 46; i++) f.push_back((uint8_t)(fill + i));
    return f;
}

// Cuts bytes 12 to 15, the tag between the source address and the EtherType. The frame must be a
// tagged one: an untagged frame would lose its EtherType and two payload bytes instead.
net_test::Frame untag(const net_test::Frame &f)
{
    net_test::Frame out(f.begin(), f.begin() + 12);
    out.insert(out.end(), f.begin() + 16, f.end());
    return out;
}

// Gives each test a running switch and the far ends of its wires: peers_[i] is the back end of
// port i + 1. Tests first program VLAN flows, then groups, then the flows that name those groups,
// and only then send frames. mon_ is a separate monitor connection, so queries do not use the
// command ring.
class RockerOfDpa : public RockerOfDpaCommands {
protected:
    void SetUp() override
    {
        // The listeners must exist before the base SetUp, because that calls switches(), which
        // puts ports_ on the command line, and the stream back ends connect to them as the engine
        // starts.
        for (int i = 0; i < 3; i++) listeners_[i] = net_test::listen_loopback(&ports_[i]);
        RockerOfDpaCommands::SetUp();
        for (int i = 0; i < 3; i++) {
            // Waiting first turns a back end that never connects into a test failure instead of a
            // hang in accept4. One listener per port fixes which connection belongs to which port,
            // whatever order they come in.
            ASSERT_TRUE(net_test::wait_readable(listeners_[i]));
            peers_[i] = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(peers_[i], 0);
        }
        mon_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string path = dir_ + "/ymp.sock";
        strcpy(sa.sun_path, path.c_str());
        ASSERT_EQ(connect(mon_, (sockaddr *)&sa, sizeof(sa)), 0);
        // The greeting has to be read before the first request, since ymp() takes the next line
        // that is not an event as its reply. Capabilities are negotiated next, before the tests
        // send their queries.
        ASSERT_NE(line().find("\"YMP\""), std::string::npos);
        ASSERT_EQ(ymp(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
        // Bit n stands for port n, and bit 0 for no port: 0xe is binary 1110, ports 1, 2 and 3.
        // The Queries test writes 0xa, 1010, to drop port 2.
        wr(kBar0 + 0x318, 0xe, "writeq");  // ports 1 to 3 enabled
    }
    // Runs even when SetUp stopped at a failed assertion, so descriptors still at -1 are skipped.
    void TearDown() override
    {
        for (int fd : peers_) {
            if (fd >= 0) close(fd);
        }
        for (int fd : listeners_) {
            if (fd >= 0) close(fd);
        }
        if (mon_ >= 0) close(mon_);
        RockerOfDpaCommands::TearDown();
    }
    // Called from RockerEngine::SetUp while it builds the command line, so only members set before
    // that point, ports_ and dir_, may be used here. Replaces the default pair of switches with
    // the one at slot 3.
    std::vector<std::string> switches() override
    {
        std::vector<std::string> a;
        for (int i = 0; i < 3; i++) {
            a.insert(a.end(), {"-netdev", "stream,id=n" + std::to_string(i + 1) +
                                              ",addr.type=inet,addr.host=127.0.0.1,addr.port=" +
                                              std::to_string(ports_[i])});
        }
        // The order of the "ports" list ties n1 to port 1, n2 to port 2 and n3 to port 3. With
        // wait=off the engine starts without a monitor client; SetUp connects afterwards.
        a.insert(a.end(), {"-device", R"({"driver": "rocker", "name": "sw", "ports": ["n1", "n2", "n3"], "addr": "3"})",
                           "-chardev", "socket,id=mon,path=" + dir_ + "/ymp.sock,server=on,wait=off", "-mon",
                           "chardev=mon,mode=control"});
        return a;
    }
    // One line from the monitor; events are skipped by ymp().
    std::string line()
    {
        std::string s;
        char ch;
        // Reading one byte at a time never takes anything beyond the newline, so no leftover has
        // to be kept between calls. A timeout or a closed socket ends the loop, fails the test and
        // returns what was read so far.
        while (net_test::wait_readable(mon_) && read(mon_, &ch, 1) == 1) {
            if (ch == '\n') return s;
            if (ch != '\r') s += ch;
        }
        ADD_FAILURE() << "monitor closed";
        return s;
    }
    // Sends one request and returns its reply line without the newline. Events may arrive at any
    // moment, so they are passed over until another line comes; an empty line also ends the loop,
    // which keeps a dead monitor from looping forever.
    std::string ymp(const std::string &request)
    {
        std::string req = request + "\n";
        EXPECT_EQ(write(mon_, req.data(), req.size()), (ssize_t)req.size());
        for (;;) {
            std::string l = line();
            if (l.empty() || l.find("\"event\"") == std::string::npos) return l;
        }
    }
    // COMMAND is pasted into a JSON string as it is, so it must hold no quotes or backslashes. The
    // result is the whole raw JSON reply: line ends in the text show up as the escapes \r\n, and
    // tests search it for substrings.
    std::string hmp(const std::string &command)
    {
        std::string r = ymp(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + command +
                            R"("}})");
        return r;
    }
    int listeners_[3] = {-1, -1, -1}, peers_[3] = {-1, -1, -1}, ports_[3] = {0, 0, 0};
    int mon_ = -1;
};

// Untagged and tagged frames bridged from port 1 to port 2 by an exact
// destination in VLAN 100 or 200, leaving tagged or untagged as the L2
// interface group says.
TEST_F(RockerOfDpa, BridgesBetweenPorts)
{
    // Cookie 10 takes untagged frames and puts them in VLAN 100, cookie 11 takes frames tagged
    // 100. The next call passes false and so adds only cookie 21, for tagged 200; untagged frames
    // on port 1 therefore have a single meaning, VLAN 100.
    vlan_flows(1, 100, 10);
    vlan_flows(1, 200, 20, false);
    // The groups come before the bridging flows that name them. The last argument is pop: VLAN 100
    // leaves port 2 untagged, VLAN 200 keeps its tag.
    ASSERT_EQ(l2_interface(100, 2, 2, true), kOk);
    ASSERT_EQ(l2_interface(200, 2, 2, false), kOk);
    ASSERT_EQ(bridge(50, 100, &kDst, l2_if(100, 2)), kOk);
    ASSERT_EQ(bridge(51, 200, &kDst, l2_if(200, 2)), kOk);
    // An L2 rewrite group in front of port 2's VLAN 200 interface.
    const Bytes dst3 = {0x02, 0, 0, 0, 0, 3}, new_src = {0x02, 0xaa, 0, 0, 0, 1};
    // The top four bits of a group id hold its type: 1u << 28 | 5 is an L2 rewrite group with
    // index 5. It passes the frame on to the lower group, 200 << 16 | 2, which must already exist.
    ASSERT_EQ(run(GROUP_ADD, {{GROUP_ID, u(1u << 28 | 5, 4)}, {GROUP_ID_LOWER, u(l2_if(200, 2), 4)},
                              {SRC_MAC, new_src}, {VLAN_ID, be16(200)}}),
              kOk);
    // Bridging misses it; an ACL flow names the group.
    ASSERT_EQ(run(FLOW_ADD, {{COOKIE, u(52, 8)}, {TBL_ID, u(60, 2)}, {PRIORITY, u(1, 4)}, {HARDTIME, u(0, 4)},
                             {IN_PPORT, u(1, 4)}, {IN_PPORT_MASK, u(0xffffffff, 4)}, {ETHERTYPE, be16(0x0800)},
                             {VLAN_ID, be16(200)}, {VLAN_ID_MASK, be16(0xfff)}, {DST_MAC, dst3},
                             {DST_MAC_MASK, Bytes(6, 0xff)}, {GROUP_ID, u(1u << 28 | 5, 4)}}),
              kOk);
    // The source address starts at byte 6. The tag stays in the expected frame because the lower
    // group was made without pop.
    net_test::Frame rewritten = frame(dst3, 200, 4);
    std::copy(new_src.begin(), new_src.end(), rewritten.begin() + 6);
    const struct {
        const char *what;
        net_test::Frame in, out;
    } cases[] = {
        {"untagged, tagged 100 on entry, popped", frame(kDst, 0, 1), frame(kDst, 0, 1)},
        {"tagged 100, popped", frame(kDst, 100, 2), untag(frame(kDst, 100, 2))},
        {"tagged 200, kept", frame(kDst, 200, 3), frame(kDst, 200, 3)},
        {"tagged 200, source rewritten", frame(dst3, 200, 4), rewritten},
    };
    // In at port 1, out at port 2. Each frame is received before the next is sent, so a mismatch
    // is reported under the right case.
    for (const auto &c : cases) {
        net_test::send_frame(peers_[0], c.in);
        EXPECT_EQ(net_test::recv_frame(peers_[1]), c.out) << c.what;
    }
    // A frame that matches no bridging flow is dropped: the next one that
    // does is the first to arrive.
    Bytes other = {0x02, 0, 0, 0, 0, 9};
    net_test::send_frame(peers_[0], frame(other, 0, 4));
    net_test::send_frame(peers_[0], frame(kDst, 0, 5));
    EXPECT_EQ(net_test::recv_frame(peers_[1]), frame(kDst, 0, 5));
    std::string text = hmp("info rocker-of-dpa-flows sw 50");
    // Three hits: the first two cases and the frame with fill 5 all went to kDst in VLAN 100. The
    // group is 100 << 16 | 2, or 0x00640002.
    EXPECT_NE(text.find("3    50  3    vlan 100 dst 02:00:00:00:00:02 --> write group 0x00640002 goto tbl 60"),
              std::string::npos)
        << text;
    std::string flows = ymp(R"({"execute": "query-rocker-of-dpa-flows", "arguments": {"name": "sw", "tbl-id": 50}})");
    // Cookie 51 has one hit, not two, because the frame to dst3 missed bridging and was sent on by
    // the ACL flow. The same group ids appear here in decimal: 0x640002 is 6553602 and 0xc80002 is
    // 13107202.
    ymp_expect_value(flows, R"({"return": [
        {"cookie": 50, "hits": 3, "key": {"priority": 3, "tbl-id": 50, "vlan-id": 100, "eth-dst": "02:00:00:00:00:02"},
         "mask": {}, "action": {"goto-tbl": 60, "group-id": 6553602}},
        {"cookie": 51, "hits": 1, "key": {"priority": 3, "tbl-id": 50, "vlan-id": 200, "eth-dst": "02:00:00:00:00:02"},
         "mask": {}, "action": {"goto-tbl": 60, "group-id": 13107202}}]})");
}

// An L2 flood group of the three ports' interface groups: a frame goes out
// of every member port but the one it came in by.
TEST_F(RockerOfDpa, FloodGroupSkipsTheIngressPort)
{
    for (uint32_t p = 1; p <= 3; p++) {
        // Cookies 10, 20 and 30, each with its successor, since vlan_flows() uses two per call.
        // The flows must not share a cookie, or the later one would be refused as existing.
        vlan_flows(p, 100, 10 * p);
        ASSERT_EQ(l2_interface(100, p, p, true), kOk);
    }
    Bytes members;
    // Members are nested records whose type is just their number, starting from 1; GROUP_COUNT has
    // to agree with how many there are.
    for (uint32_t p = 1; p <= 3; p++) tlv(members, p, u(l2_if(100, p), 4));
    ASSERT_EQ(run(GROUP_ADD, {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(3, 2)}, {GROUP_IDS, members}}), kOk);
    // A null destination leaves DST_MAC out, so the flow matches the whole of VLAN 100 and kDst
    // floods without an entry of its own.
    ASSERT_EQ(bridge(99, 100, nullptr, flood(100, 1)), kOk);
    net_test::Frame a = frame(kDst, 0, 0x10), b = frame(kDst, 0, 0x20);
    net_test::send_frame(peers_[0], a);
    EXPECT_EQ(net_test::recv_frame(peers_[1]), a);
    EXPECT_EQ(net_test::recv_frame(peers_[2]), a);
    net_test::send_frame(peers_[1], b);
    EXPECT_EQ(net_test::recv_frame(peers_[0]), b);  // port 1 never saw A come back
    EXPECT_EQ(net_test::recv_frame(peers_[2]), b);
    std::string groups = ymp(R"({"execute": "query-rocker-of-dpa-groups", "arguments": {"name": "sw", "type": 4}})");
    // 1080295425 is 0x40640001: type 4, VLAN 100, index 1. The members are expected in the reverse
    // of the order they were given, 3, 2, 1, here and in the text report.
    ymp_expect_value(groups, R"({"return": [{"id": 1080295425, "type": 4, "vlan-id": 100, "index": 1,
                                             "group-ids": [6553603, 6553602, 6553601]}]})");
    std::string text = hmp("info rocker-of-dpa-groups sw 4");
    EXPECT_NE(text.find("0x40640001 (type L2 flood vlan 100 index 1) --> groups [0x00640003,0x00640002,0x00640001]"),
              std::string::npos)
        << text;
    // Device reset empties the tables.
    wr(kBar0 + 0x300, 1);
    ymp_expect_value(ymp(R"({"execute": "query-rocker-of-dpa-groups", "arguments": {"name": "sw"}})"),
                     R"({"return": []})");
}

// A group whose out pport is 0 passes the frame up through the ingress
// port's receive ring; a port that learns reports a source its bridging
// table lacks.
TEST_F(RockerOfDpa, FramesUpToTheDriverAndLearning)
{
    // These areas stay clear of the command ring, which takes 16 descriptors of 32 bytes at kRing,
    // and of its buffers, 16 times 0x100 bytes at kBufs. Moving them lower would let commands
    // overwrite them.
    constexpr uint64_t kRxRing = kRing + 0x3000, kRxBufs = kBufs + 0x4000, kRxFrames = kBufs + 0x6000;
    constexpr uint64_t kEvRing = kRing + 0x5000, kEvBufs = kBufs + 0x8000;
    // The 60-byte test frame fits the first buffer and not the second, which gives one good and
    // one refused completion.
    const uint16_t max_lens[] = {1500, 40};
    for (uint32_t i = 0; i < 3; i++) {
        // A descriptor holds its buffer address at offset 0 and the buffer size at 16. Three are
        // prepared, but only two are offered to the device at first.
        wr(kEvRing + 32 * i, kEvBufs + 0x100 * i, "writeq");
        wr(kEvRing + 32 * i + 16, 128);
    }
    for (uint32_t i = 0; i < 2; i++) {
        Bytes b;
        // A receive descriptor does not point at frame memory directly: its buffer holds records,
        // type 3 with the address for the frame and type 4 with the room there.
        tlv(b, 3, u(kRxFrames + 0x800 * i, 8));
        tlv(b, 4, u(max_lens[i], 2));
        write_bytes(kRxBufs + 0x100 * i, b);
        wr(kRxRing + 32 * i, kRxBufs + 0x100 * i, "writeq");
        wr(kRxRing + 32 * i + 16, 128);
    }
    wr(ring(3, R_ADDR), kRxRing, "writeq");
    wr(ring(3, R_SIZE), 4);
    // The head is written last because it hands over the descriptors: 2 offers slots 0 and 1,
    // whose contents and ring address must be in place by then.
    wr(ring(3, R_HEAD), 2);
    vlan_flows(1, 100, 10);
    ASSERT_EQ(l2_interface(100, 0, 0, true), kOk);
    ASSERT_EQ(bridge(50, 100, &kDst, l2_if(100, 0)), kOk);
    // Frames of one back end are taken in order: one bridged to port 2
    // after the others tells the test that they went through.
    const Bytes sync_dst = {0x02, 0, 0, 0, 0, 0x77};
    ASSERT_EQ(l2_interface(100, 2, 2, true), kOk);
    ASSERT_EQ(bridge(51, 100, &sync_dst, l2_if(100, 2)), kOk);
    // Learning on port 1; the event ring takes events from now on.
    std::vector<uint8_t> set;
    // Record 1 names the port and record 7 turns learning on. 128 bytes are enough for this
    // request, which goes through the same command ring as the flows.
    tlv(set, 1, u(1, 4));
    tlv(set, 7, {1});
    ASSERT_EQ(command(2, set, 128), kOk);
    wr(ring(1, R_ADDR), kEvRing, "writeq");
    wr(ring(1, R_SIZE), 4);
    wr(ring(1, R_HEAD), 2);
    fired();
    net_test::Frame f = frame(kDst, 0, 0x30);
    net_test::send_frame(peers_[0], f);
    net_test::send_frame(peers_[0], f);  // too long for the second buffer
    // Arrival of this frame at port 2 means both earlier frames were processed, so the ring
    // registers and memory below can be read without waiting.
    net_test::send_frame(peers_[0], frame(sync_dst, 0, 0x40));
    ASSERT_EQ(net_test::recv_frame(peers_[1]), frame(sync_dst, 0, 0x40));
    // The tail counts both descriptors: the one whose frame did not fit is completed too, with an
    // error status.
    ASSERT_EQ(rd(ring(3, R_TAIL)), 2u);
    // Offset 30 of a descriptor is the completion status and offset 18 the size of the records
    // written back. The last record starts at 64 and takes an 8-byte header plus 2 bytes padded to
    // 8, which gives 80.
    EXPECT_EQ(rd(kRxRing + 30, "readw"), kOk);
    EXPECT_EQ(rd(kRxRing + 18, "readw"), 80u);
    EXPECT_EQ(rd(kRxRing + 32 + 30, "readw"), kMsgSize);
    Bytes got;
    for (size_t i = 0; i < f.size(); i++) got.push_back((uint8_t)rd(kRxFrames + i, "readb"));
    EXPECT_EQ(got, untag(frame(kDst, 100, 0x30)));  // tagged on entry, popped on the way up
    EXPECT_EQ(rd(kRxBufs + 64 + 8, "readw"), f.size());  // fragment length
    // Learning: the source is unknown to the bridging table, so every frame
    // reports it (port 1, its MAC, VLAN 100) while the ring has room.
    EXPECT_EQ(rd(ring(1, R_TAIL)), 2u);
    Bytes ev;
    // The event is 72 bytes. Record headers take 8 bytes and payloads are padded to 8: the event
    // type is at 8, the nested records start at 24, the address is at 48 and the VLAN at 64.
    for (int i = 0; i < 72; i++) ev.push_back((uint8_t)rd(kEvBufs + i, "readb"));
    EXPECT_EQ(ev[8], 2);                                  // MAC/VLAN seen
    EXPECT_EQ(Bytes(ev.begin() + 48, ev.begin() + 54), kSrc);
    EXPECT_EQ(Bytes(ev.begin() + 64, ev.begin() + 66), be16(100));
    // Once the bridging table knows the source exactly, it is reported at
    // most once a second of virtual time.
    ASSERT_EQ(bridge(52, 100, &kSrc, l2_if(100, 2)), kOk);
    // Offers the third descriptor, so one more event can be delivered and be seen as the tail
    // moving from 2 to 3.
    wr(ring(1, R_HEAD), 3);
    const struct {
        long long step_ns;
        uint64_t tail;
    } steps[] = {{0, 2}, {999999999, 2}, {1, 3}};
    // The steps add up: after 0 and 999999999 ns a full second has not passed since the last
    // report, and one more nanosecond completes it. Virtual time moves only through clock_step,
    // which makes the boundary exact.
    for (const auto &st : steps) {
        if (st.step_ns) {
            EXPECT_EQ(cmd("clock_step " + std::to_string(st.step_ns)).rfind("OK", 0), 0u);
        }
        net_test::send_frame(peers_[0], f);
        net_test::send_frame(peers_[0], frame(sync_dst, 0, 0x40));
        // As above, the synchronising frame must arrive before the tail is read; otherwise an
        // event still to come would be missed.
        ASSERT_EQ(net_test::recv_frame(peers_[1]), frame(sync_dst, 0, 0x40));
        EXPECT_EQ(rd(ring(1, R_TAIL)), st.tail) << st.step_ns;
    }
}

// Refused flows and groups, each with its status.
TEST_F(RockerOfDpa, RefusedFlowsAndGroups)
{
    using Recs = std::vector<std::pair<int, Bytes>>;
    // Supplies the records the flow rows have in common, with priority 1 and no hard timeout, so
    // that a refusal comes from what MORE holds or lacks.
    auto flow = [](uint64_t cookie, uint16_t tbl, Recs more) {
        Recs r = {{COOKIE, u(cookie, 8)}, {TBL_ID, u(tbl, 2)}, {PRIORITY, u(1, 4)}, {HARDTIME, u(0, 4)}};
        r.insert(r.end(), more.begin(), more.end());
        return r;
    };
    // The mask covers the 25 fixed bits of the IPv4 multicast address range 01:00:5e:00:00:00. The
    // all-ones value appears twice under two names, once as a mask and once as the broadcast
    // address.
    const Bytes v4mc = {0x01, 0x00, 0x5e, 0, 0, 0}, v4mask = {0xff, 0xff, 0xff, 0x80, 0, 0},
                ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Matches untagged frames, VLAN 0, but names no new VLAN, so it is refused until a row adds a
    // valid NEW_VLAN_ID.
    Recs vlan0 = {{IN_PPORT, u(1, 4)}, {VLAN_ID, be16(0)}, {GOTO_TBL, u(20, 2)}};
    // Both lists are taken by value, so the shared vlan0 stays unchanged from row to row.
    auto with = [](Recs a, Recs b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Termination flows for table 20 that differ only in mask and next table: 40 with v4mask is
    // accepted, while 30, or an exact mask, is refused.
    auto term = [&](const Bytes &mask, uint16_t go) {
        return Recs{{IN_PPORT, u(1, 4)}, {IN_PPORT_MASK, u(0xffffffff, 4)}, {ETHERTYPE, be16(0x0800)},
                    {DST_MAC, v4mc},     {DST_MAC_MASK, mask},           {VLAN_ID, be16(100)},
                    {VLAN_ID_MASK, be16(0xfff)}, {GOTO_TBL, u(go, 2)}};
    };
    Bytes other_vlan_members;
    tlv(other_vlan_members, 1, u(l2_if(200, 1), 4));
    Bytes one_member;
    tlv(one_member, 1, u(l2_if(100, 1), 4));
    // The rows run in order on one switch and build on each other. Cookie 3 is refused twice, then
    // added with VLAN 4095, then refused as existing; the reuse shows that a refusal leaves
    // nothing behind. Likewise the L2 rewrite and flood rows need the group 100/1 made just before
    // them. Moving a row can change the status of later ones.
    const struct {
        const char *what;
        uint16_t type;
        Recs records;
        uint16_t status;
    } cases[] = {
        {"flow without a cookie", FLOW_ADD, {{TBL_ID, u(10, 2)}}, kInval},
        {"flow without a priority", FLOW_ADD, {{COOKIE, u(1, 8)}, {TBL_ID, u(60, 2)}, {HARDTIME, u(0, 4)}}, kInval},
        {"idle time on the VLAN table", FLOW_ADD, flow(1, 10, with(vlan0, {{IDLETIME, u(5, 4)}})), kInval},
        {"ingress port flow going to table 20", FLOW_ADD, flow(1, 0, {{IN_PPORT, u(1, 4)}, {GOTO_TBL, u(20, 2)}}),
         kInval},
        {"logical port going to bridging", FLOW_ADD,
         flow(2, 0, {{IN_PPORT, u(0x10001, 4)}, {GOTO_TBL, u(50, 2)}}), kOk},
        {"untagged without a new VLAN", FLOW_ADD, flow(3, 10, vlan0), kInval},
        {"new VLAN 4096", FLOW_ADD, flow(3, 10, with(vlan0, {{NEW_VLAN_ID, be16(4096)}})), kInval},
        {"new VLAN 4095", FLOW_ADD, flow(3, 10, with(vlan0, {{NEW_VLAN_ID, be16(4095)}})), kOk},
        {"same cookie again", FLOW_ADD, flow(3, 10, with(vlan0, {{NEW_VLAN_ID, be16(5)}})), kExists},
        {"VLAN flow on port 63", FLOW_ADD,
         flow(4, 10, {{IN_PPORT, u(63, 4)}, {VLAN_ID, be16(5)}, {GOTO_TBL, u(20, 2)}}), kInval},
        {"IPv4 multicast MAC to unicast routing", FLOW_ADD, flow(5, 20, term(v4mask, 30)), kInval},
        {"IPv4 multicast MAC with an exact mask", FLOW_ADD, flow(5, 20, term(ones, 40)), kInval},
        {"IPv4 multicast MAC to multicast routing", FLOW_ADD, flow(5, 20, term(v4mask, 40)), kOk},
        {"unicast route to a multicast address", FLOW_ADD,
         flow(6, 30, {{ETHERTYPE, be16(0x0800)}, {DST_IP, {224, 0, 0, 1}}, {GOTO_TBL, u(60, 2)}}), kInval},
        {"unicast route /24", FLOW_ADD,
         flow(6, 30, {{ETHERTYPE, be16(0x0800)}, {DST_IP, {10, 0, 0, 0}}, {DST_IP_MASK, {255, 255, 255, 0}},
                      {GOTO_TBL, u(60, 2)}}),
         kOk},
        {"bridging without VLAN or tunnel", FLOW_ADD, flow(7, 50, {{DST_MAC, kDst}}), kInval},
        {"bridging VLAN and tunnel", FLOW_ADD, flow(7, 50, {{VLAN_ID, be16(5)}, {TUNNEL_ID, u(9, 4)}}), kInval},
        {"bridging multicast to an L2 interface group", FLOW_ADD,
         flow(7, 50, {{VLAN_ID, be16(5)}, {DST_MAC, bcast}, {GROUP_ID, u(l2_if(5, 1), 4)}}), kInval},
        {"bridging multicast to an L2 multicast group", FLOW_ADD,
         flow(7, 50, {{VLAN_ID, be16(5)}, {DST_MAC, bcast}, {GROUP_ID, u(3u << 28 | 5 << 16, 4)}}), kOk},
        {"ACL without a VLAN", FLOW_ADD, flow(8, 60, {{IN_PPORT, u(1, 4)}, {ETHERTYPE, be16(0x0806)}}), kInval},
        {"ACL", FLOW_ADD,
         flow(8, 60, {{IN_PPORT, u(1, 4)}, {ETHERTYPE, be16(0x0806)}, {VLAN_ID, be16(5)}, {COPY_CPU, {1}}}), kOk},
        {"modify an unknown flow", FLOW_MOD, flow(99, 60, {}), kNoEnt},
        {"modify into an invalid flow", FLOW_MOD, flow(8, 60, {}), kInval},
        {"delete an unknown flow", FLOW_DEL, {{COOKIE, u(99, 8)}}, kNoEnt},
        {"delete a flow", FLOW_DEL, {{COOKIE, u(2, 8)}}, kOk},
        {"group without an id", GROUP_ADD, {{OUT_PPORT, u(1, 4)}}, kInval},
        {"L2 interface without pop VLAN", GROUP_ADD, {{GROUP_ID, u(l2_if(100, 1), 4)}, {OUT_PPORT, u(1, 4)}}, kInval},
        {"L2 interface", GROUP_ADD, {{GROUP_ID, u(l2_if(100, 1), 4)}, {OUT_PPORT, u(1, 4)}, {POP_VLAN, {1}}}, kOk},
        {"the same group again", GROUP_ADD,
         {{GROUP_ID, u(l2_if(100, 1), 4)}, {OUT_PPORT, u(1, 4)}, {POP_VLAN, {1}}}, kExists},
        {"L2 rewrite over a missing group", GROUP_ADD,
         {{GROUP_ID, u(1u << 28 | 1, 4)}, {GROUP_ID_LOWER, u(l2_if(100, 2), 4)}}, kInval},
        {"L2 rewrite into another VLAN", GROUP_ADD,
         {{GROUP_ID, u(1u << 28 | 1, 4)}, {GROUP_ID_LOWER, u(l2_if(100, 1), 4)}, {VLAN_ID, be16(101)}}, kInval},
        {"L2 rewrite", GROUP_ADD,
         {{GROUP_ID, u(1u << 28 | 1, 4)}, {GROUP_ID_LOWER, u(l2_if(100, 1), 4)}, {VLAN_ID, be16(100)},
          {SRC_MAC, kSrc}},
         kOk},
        {"flood listing another VLAN's interface", GROUP_ADD,
         {{GROUP_ID, u(flood(200, 1), 4)}, {GROUP_COUNT, u(1, 2)}, {GROUP_IDS, one_member}}, kInval},
        {"flood with fewer members than its count", GROUP_ADD,
         {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(2, 2)}, {GROUP_IDS, one_member}}, kInval},
        {"flood with a count of 65535", GROUP_ADD,
         {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(65535, 2)}, {GROUP_IDS, one_member}}, kInval},
        {"flood", GROUP_ADD, {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(1, 2)}, {GROUP_IDS, one_member}}, kOk},
        {"modify the flood group into another VLAN's members", GROUP_MOD,
         {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(1, 2)}, {GROUP_IDS, other_vlan_members}}, kOk},
        {"L3 interface groups cannot be made", GROUP_ADD, {{GROUP_ID, u(5u << 28 | 1, 4)}}, kNotSupp},
        {"group statistics", GROUP_STATS, {{GROUP_ID, u(l2_if(100, 1), 4)}}, kNotSupp},
        {"modify an unknown group", GROUP_MOD, {{GROUP_ID, u(l2_if(7, 7), 4)}}, kNoEnt},
        {"delete an unknown group", GROUP_DEL, {{GROUP_ID, u(l2_if(7, 7), 4)}}, kNoEnt},
    };
    // run() returns the completion status from the descriptor. EXPECT lets the remaining rows run
    // after a mismatch, each named by its text.
    for (const auto &c : cases) EXPECT_EQ(run(c.type, c.records), c.status) << c.what;
    // Statistics: duration, received and transmitted packets in 48 bytes.
    EXPECT_EQ(run(FLOW_STATS, {{COOKIE, u(3, 8)}}, 40), kMsgSize);
    // The request itself takes 40 bytes: 16 for the command type, 8 for the nest header and 16 for
    // the cookie. So the 40-byte buffer above held the request but not the 48-byte answer.
    EXPECT_EQ(run(FLOW_STATS, {{COOKIE, u(3, 8)}}, 48), kOk);
    // Reads back the last command's buffer, so no other command may come in between. Three 16-byte
    // records start at 0, 16 and 32, with types 1, 2 and 3; folded together they give 0x030201.
    Bytes stats = result(48);
    EXPECT_EQ(stats[0] | stats[16] << 8 | stats[32] << 16, 0x030201);
    // Adding 15 modulo 16 steps back one slot from the head, and wraps 0 to 15, to find the
    // descriptor just completed. Offset 18 holds the size written.
    EXPECT_EQ(rd(kRing + 32 * ((rd(ring(0, R_HEAD)) + 15) % 16) + 18, "readw"), 48u);
    std::string flows = ymp(R"({"execute": "query-rocker-of-dpa-flows", "arguments": {"name": "sw", "tbl-id": 30}})");
    // Only the accepted /24 flow with cookie 6 is listed; the multicast route tried earlier under
    // the same cookie left no trace. 2048 is EtherType 0x0800.
    ymp_expect_value(flows, R"({"return": [{"cookie": 6, "hits": 0,
        "key": {"priority": 1, "tbl-id": 30, "eth-type": 2048, "ip-dst": "10.0.0.0/24"},
        "mask": {}, "action": {"goto-tbl": 60}}]})");
    // Cookie 8 still has its original match, which shows that the refused modification did not
    // touch the stored flow. 2054 is EtherType 0x0806.
    ymp_expect_value(ymp(R"({"execute": "query-rocker-of-dpa-flows", "arguments": {"name": "sw", "tbl-id": 60}})"),
                     R"({"return": [{"cookie": 8, "hits": 0,
        "key": {"priority": 1, "tbl-id": 60, "in-pport": 1, "vlan-id": 5, "eth-type": 2054},
        "mask": {"in-pport": 0, "vlan-id": 0}, "action": {}}]})");
    // 268435457 is 1 << 28 | 1, and the lower group 6553601 is 100 << 16 | 1.
    ymp_expect_value(ymp(R"({"execute": "query-rocker-of-dpa-groups", "arguments": {"name": "sw", "type": 1}})"),
                     R"({"return": [{"id": 268435457, "type": 1, "index": 1, "group-id": 6553601,
                         "set-vlan-id": 100, "set-eth-src": "02:00:00:00:00:01"}]})");
}

// Command-info records of random bytes, records whose lengths run past
// their nest, and frames shorter than their headers: every command
// completes and the switch keeps forwarding.
TEST_F(RockerOfDpa, HostileCommandsAndFrames)
{
    // A fixed seed makes each run send the same commands, so a failing round number can be
    // reproduced. The unsigned arithmetic wraps by definition, and the shift drops the low bits,
    // which repeat quickly in this kind of generator.
    uint32_t x = 4242;
    auto rnd = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (int i = 0; i < 120; i++) {
        Bytes info;
        // At most five records of up to 32 bytes, one extra of 16 and 24 bytes around them make
        // 200, so the request always fits the 256-byte buffer and command() can zero the rest.
        int n = (int)(rnd() % 6);
        for (int j = 0; j < n; j++) {
            uint32_t type = rnd() % 64;
            Bytes payload(rnd() % 20);
            for (auto &b : payload) b = (uint8_t)rnd();
            if (type == GROUP_IDS && !payload.empty()) payload[0] = 0xf0;  // a member record that claims too much
            tlv(info, type, payload);
        }
        // Few distinct cookies, 0 to 3, make adds, changes and deletes meet the same flow now and
        // then.
        if (i % 3 == 0) tlv(info, COOKIE, u(rnd() % 4, 8));
        if (i % 3 == 1) tlv(info, GROUP_ID, u(rnd() % 2 ? l2_if(rnd() % 3, rnd() % 3) : rnd() << 4, 4));
        if (i % 5 == 0 && info.size() > 12) info[12] = 0xff;  // a length past the nest
        // Goes round the eight command types 3 to 10, FLOW_ADD to GROUP_STATS, 15 times each.
        uint16_t status = command((uint16_t)(3 + i % 8), info, 256);
        // Bit 15 marks a completed descriptor. The status below it is left open, as random records
        // may be accepted or refused.
        EXPECT_EQ(status & 0x8000, 0x8000) << i;
    }
    wr(kBar0 + 0x300, 1);  // whatever got in goes
    wr(kBar0 + 0x318, 0xe, "writeq");
    // command() sets up ring 0 only while this is false, so clearing it makes the next command
    // write the ring address and size again after the reset.
    cmd_ring_ = false;
    vlan_flows(1, 100, 10);
    for (uint32_t p = 1; p <= 3; p++) ASSERT_EQ(l2_interface(100, p, p, true), kOk);
    Bytes members;
    for (uint32_t p = 1; p <= 3; p++) tlv(members, p, u(l2_if(100, p), 4));
    ASSERT_EQ(run(GROUP_ADD, {{GROUP_ID, u(flood(100, 1), 4)}, {GROUP_COUNT, u(3, 2)}, {GROUP_IDS, members}}), kOk);
    ASSERT_EQ(bridge(99, 100, nullptr, flood(100, 1)), kOk);
    net_test::Frame tagged = frame(kDst, 100, 1), ip = frame(kDst, 0, 2);
    // Cuts at each length from 1 to 39, which includes ends inside the addresses, the tag and the
    // EtherType: the header is 14 bytes untagged and 18 tagged.
    for (size_t len = 1; len < 40; len++) {
        net_test::send_frame(peers_[0], net_test::Frame(tagged.begin(), tagged.begin() + (long)len));
        net_test::send_frame(peers_[0], net_test::Frame(ip.begin(), ip.begin() + (long)len));
    }
    // Whole frames from 14 bytes on are flooded; the last one sent is the
    // last one out.
    net_test::Frame last = frame(kDst, 0, 9);
    net_test::send_frame(peers_[0], last);
    // How many cut frames come out is not fixed here, so the loop reads until the full frame
    // arrives. It cannot match earlier, since the cut ones are under 40 bytes; an empty result
    // fails the test instead of looping on.
    for (;;) {
        net_test::Frame f = net_test::recv_frame(peers_[1]);
        ASSERT_FALSE(f.empty());
        EXPECT_GE(f.size(), 12u);
        if (f == last) break;
    }
}

// Bridging flows added and deleted in any order: each frame takes the flow
// of its destination while it is there, and is dropped once it is gone.
TEST_F(RockerOfDpa, FramesFollowFlowsAddedAndDeleted)
{
    vlan_flows(1, 100, 10);
    ASSERT_EQ(l2_interface(100, 2, 2, true), kOk);
    ASSERT_EQ(l2_interface(100, 3, 3, true), kOk);
    auto mac = [](uint8_t i) { return Bytes{0x02, 0, 0, 0, 1, i}; };
    // Even numbers leave by port 2 and odd ones by port 3, and cookie 100 + i belongs to
    // destination i. The steps below depend on this mapping to turn cookies back into indices.
    auto add = [&](uint8_t i) {
        Bytes dst = mac(i);
        return bridge(100 + i, 100, &dst, l2_if(100, 2 + i % 2));
    };
    for (uint8_t i = 0; i < 6; i++) ASSERT_EQ(add(i), kOk);
    const struct {
        const char *what;
        uint64_t del, add;  // cookie deleted, then cookie added back (0: none)
    } steps[] = {{"all six", 0, 0}, {"the first deleted", 100, 0}, {"a middle one deleted", 103, 0},
                 {"the last deleted", 105, 0}, {"one added back", 0, 103}};
    // The test's own record of which flows exist, carried from step to step. At the end 0 and 5
    // are gone and 3 is back.
    bool present[6] = {true, true, true, true, true, true};
    for (const auto &st : steps) {
        if (st.del) {
            ASSERT_EQ(run(FLOW_DEL, {{COOKIE, u(st.del, 8)}}), kOk) << st.what;
            present[st.del - 100] = false;
        }
        if (st.add) {
            uint8_t i = (uint8_t)(st.add - 100);
            ASSERT_EQ(add(i), kOk) << st.what;
            present[i] = true;
        }
        // A frame to each destination; a dropped one shows as the next
        // frame on its port arriving first.
        for (uint8_t i = 0; i < 6; i++) net_test::send_frame(peers_[0], frame(mac(i), 0, i));
        for (int port = 2; port <= 3; port++) {
            // Port 2 is read for 0, 2, 4 and port 3 for 1, 3, 5. With 3 deleted, port 3 must give
            // 1 and then 5. A frame wrongly forwarded at the end of a step would be the first one
            // read in the next.
            for (uint8_t i = (uint8_t)(port - 2); i < 6; i += 2) {
                if (present[i]) {
                    EXPECT_EQ(net_test::recv_frame(peers_[port - 1]), frame(mac(i), 0, i)) << st.what;
                }
            }
        }
    }
}

// The flow and group tables hold at most 100 entries each.
TEST_F(RockerOfDpa, TablesAreBounded)
{
    // Cookies 0 to 99 and group ids with ports 1 to 100 in VLAN 1 are all distinct, so a refusal
    // can come only from the limit and not from a duplicate. Both tables are filled in one loop,
    // which shows that they are counted separately.
    for (uint32_t i = 0; i < 100; i++) {
        ASSERT_EQ(run(FLOW_ADD, {{COOKIE, u(i, 8)}, {TBL_ID, u(99, 2)}, {PRIORITY, u(1, 4)}, {HARDTIME, u(0, 4)}}),
                  kOk)
            << i;
        ASSERT_EQ(l2_interface(1, i + 1, 1, false), kOk) << i;
    }
    EXPECT_EQ(run(FLOW_ADD, {{COOKIE, u(100, 8)}, {TBL_ID, u(99, 2)}, {PRIORITY, u(1, 4)}, {HARDTIME, u(0, 4)}}),
              kNoMem);
    // The 101st group id is new as well, so the expected status is out of memory rather than
    // existing.
    EXPECT_EQ(l2_interface(1, 101, 1, false), kNoMem);
    // Deleting one flow frees its place. Cookie 100, refused a moment ago, is then accepted, so
    // the refused attempt had not kept the cookie.
    EXPECT_EQ(run(FLOW_DEL, {{COOKIE, u(0, 8)}}), kOk);
    EXPECT_EQ(run(FLOW_ADD, {{COOKIE, u(100, 8)}, {TBL_ID, u(99, 2)}, {PRIORITY, u(1, 4)}, {HARDTIME, u(0, 4)}}),
              kOk);
}

// The queries' refusals and the switch and port reports.
TEST_F(RockerOfDpa, Queries)
{
    // Each query is tried with an unknown switch name, and 256 is the first value that does not
    // fit the eight-bit group type. The flow query without a table id covers all tables, which are
    // empty in a new test.
    const struct {
        const char *request, *reply;
    } cases[] = {
        {R"({"execute": "query-rocker", "arguments": {"name": "sw"}})",
         R"({"return": {"name": "sw", "id": 1327446905938, "ports": 3}})"},
        {R"({"execute": "query-rocker", "arguments": {"name": "nope"}})",
         R"({"error": {"class": "GenericError", "desc": "rocker nope not found"}})"},
        {R"({"execute": "query-rocker-ports", "arguments": {"name": "nope"}})",
         R"({"error": {"class": "GenericError", "desc": "rocker nope not found"}})"},
        {R"({"execute": "query-rocker-of-dpa-flows", "arguments": {"name": "nope"}})",
         R"({"error": {"class": "GenericError", "desc": "rocker nope not found"}})"},
        {R"({"execute": "query-rocker-of-dpa-groups", "arguments": {"name": "nope"}})",
         R"({"error": {"class": "GenericError", "desc": "rocker nope not found"}})"},
        {R"({"execute": "query-rocker-of-dpa-groups", "arguments": {"name": "sw", "type": 256}})",
         R"({"error": {"class": "GenericError", "desc": "Parameter 'type' expects uint8_t"}})"},
        {R"({"execute": "query-rocker-of-dpa-flows", "arguments": {"name": "sw"}})", R"({"return": []})"},
    };
    for (const auto &c : cases) ymp_expect_value(ymp(c.request), c.reply);
    // 0xa sets bits 1 and 3. The disabled port is expected to report its link down although its
    // back end is still connected.
    wr(kBar0 + 0x318, 0xa, "writeq");  // port 2 disabled
    ymp_expect_value(ymp(R"({"execute": "query-rocker-ports", "arguments": {"name": "sw"}})"), R"({"return": [
        {"name": "swp1", "enabled": true, "link-up": true, "speed": 10000, "duplex": "full", "autoneg": "off"},
        {"name": "swp2", "enabled": false, "link-up": false, "speed": 10000, "duplex": "full", "autoneg": "off"},
        {"name": "swp3", "enabled": true, "link-up": true, "speed": 10000, "duplex": "full", "autoneg": "off"}]})");
    std::string text = hmp("info rocker-ports sw");
    EXPECT_NE(text.find("      swp2  !ena   10G  FD  No"), std::string::npos) << text;
    text = hmp("info rocker sw");
    // The double backslashes match the escaped line ends in the raw reply. 0x13512005452 is the id
    // 1327446905938 from the first query, in hexadecimal.
    EXPECT_NE(text.find("name: sw\\r\\nid: 0x13512005452\\r\\nports: 3"), std::string::npos) << text;
    text = hmp("info rocker-of-dpa-flows nope");
    EXPECT_NE(text.find("rocker nope not found"), std::string::npos) << text;
}

}  // namespace
