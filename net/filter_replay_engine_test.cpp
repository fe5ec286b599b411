// The record/replay filter in a recorded run: a spinning x86 guest, the
// test on both sides of a link (stream back end "a" with the filter, dgram
// back end "b", joined by hub 0). While recording, A's frame reaches B
// through the log and B's frame reaches A live; in play the log brings
// A's frame to B again with nobody sending it, and nothing reaches A.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

// Leaves the port at zero, so the kernel picks a free loopback port, then reads it back with
// getsockname and hands it out through PORT.
int udp_socket(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A 60-byte broadcast frame from kGuestMac. MARK is the first byte behind the 14-byte Ethernet
// header, so two frames with different marks never compare equal.
Frame marked(uint8_t mark)
{
    Frame f(60, 0);
    memset(f.data(), 0xff, 6);
    memcpy(f.data() + 6, kGuestMac, 6);
    net_stw_be(f.data() + 12, 0x88b5);
    f[14] = mark;
    return f;
}

// One engine process and the test's ends of its link. Both modes name run.log under DIR, so a
// replay run needs the directory of a finished record run.
struct RecordedRun {
    int listener = -1, a = -1, b = -1, engine_port_b = 0;
    std::unique_ptr<EngineProcess> engine;

    RecordedRun(const std::string &dir, const std::string &mode)
    {
        const char *exe = getenv("ORVIK_EXE");
        std::string build = exe ? exe : "";
        // Keeps the directory with its slash: "/b/x" becomes "/b/". Without a slash, rfind gives
        // npos, npos + 1 wraps to 0, and the whole string goes, which leaves a relative path.
        build.erase(build.rfind('/') + 1);
        int pa, pb;
        listener = listen_loopback(&pa);
        b = udp_socket(&pb);
        int taken = udp_socket(&engine_port_b);
        // Frees the port number so that the engine can bind it as the local address of "b".
        close(taken);
        engine = std::make_unique<EngineProcess>(
            std::vector<std::string>{
                "-machine", "none", "-m", "64", "-accel", "tcg", "-cpu", "max,apic-id=0", "-icount",
                "shift=0,rr=" + mode + ",rrfile=" + dir + "/run.log", "-device",
                "loader,file=" + build + "target/i386/guests/spin.bin,addr=0x1000,cpu-num=0", "-nodefaults", "-S",
                "-netdev", "stream,id=a,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(pa),
                "-netdev",
                "{\"type\":\"dgram\",\"id\":\"b\",\"local\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"" +
                    std::to_string(engine_port_b) +
                    "\"},\"remote\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(pb) +
                    "\"}}",
                "-netdev", "hubport,id=pa,hubid=0,netdev=a", "-netdev", "hubport,id=pb,hubid=0,netdev=b", "-object",
                "filter-replay,id=rf,netdev=a", "-ymp", "stdio"},
            dir + "/" + mode);
        engine->negotiate();
        EXPECT_TRUE(wait_readable(listener));
        a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(a, 0);
        // The guest was held by -S; it starts only now, when A's connection has been accepted.
        EXPECT_EQ(engine->request(R"({"execute": "cont"})"), R"({"return": {}})");
    }
    ~RecordedRun()
    {
        for (int fd : {listener, a, b}) {
            if (fd >= 0) close(fd);
        }
    }
    void send_b(const Frame &f)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)engine_port_b);
        ASSERT_EQ(sendto(b, f.data(), f.size(), 0, (sockaddr *)&sa, sizeof(sa)), (ssize_t)f.size());
    }
    // One datagram is one frame, cut to the length received. A failed wait or recv gives an empty
    // frame, which no marked frame equals.
    Frame recv_b()
    {
        if (!wait_readable(b)) return {};
        Frame f(65536);
        ssize_t n = recv(b, f.data(), f.size(), 0);
        f.resize(n > 0 ? (size_t)n : 0);
        return f;
    }
};

TEST(NetFilterReplay, RecordedFramesComeBackFromTheLog)
{
    EngineTestDir dir("net-replay");
    Frame from_a = marked(1), from_b = marked(2);
    {
        RecordedRun rec(dir.path, "record");
        send_frame(rec.a, from_a);
        EXPECT_EQ(rec.recv_b(), from_a);
        rec.send_b(from_b);
        EXPECT_EQ(recv_frame(rec.a), from_b);
        // Quitting ends the recording before the second block opens the same log.
        EXPECT_EQ(rec.engine->quit(), 0);
    }
    {
        RecordedRun play(dir.path, "replay");
        // Nothing is sent to the engine in this block, so this frame can only come from the log.
        EXPECT_EQ(play.recv_b(), from_a);
        // The play ends where the recording quit.
        EXPECT_EQ(play.engine->quit(), 0);
        // Looked at after the quit: the closed connection also makes the socket readable, but then
        // read returns 0, while a delivered frame would give 1.
        pollfd p = {play.a, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            uint8_t byte;
            EXPECT_EQ(read(play.a, &byte, 1), 0) << "a frame reached A in play";
        }
    }
}

}  // namespace
