// Two engines as users run them: a source with a pattern in guest RAM put
// there by the loader device migrates to a destination started with
// -incoming; the destination's RAM is read back with pmemsave. Every wait is
// for a state or an event, never for a time.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "migration/engine_pair_test.h"

namespace {

// A destination written for the test: it takes the stream on a Unix socket
// and answers on the same connection as a destination with postcopy would.
class PeerDestination {
public:
    explicit PeerDestination(const std::string &path) : path_(path)
    {
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(lfd_, (struct sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(lfd_, 1), 0);
    }

    ~PeerDestination()
    {
        if (drain_.joinable()) {
            drain_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (pfd_ >= 0) {
            close(pfd_);
        }
        close(lfd_);
    }

    // The postcopy preempt channel: the second connection.
    void accept_preempt()
    {
        pfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(pfd_, 0);
    }

    // Exactly N bytes of the preempt channel.
    std::string read_preempt(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            char buf[8192];
            ssize_t k = read(pfd_, buf, std::min(sizeof(buf), n - out.size()));
            if (k <= 0) {
                ADD_FAILURE() << "preempt channel ended";
                break;
            }
            out.append(buf, (size_t)k);
        }
        return out;
    }

    void accept_source()
    {
        fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }

    // Reads the stream until PATTERN has arrived; where it starts.
    size_t read_until(const std::string &pattern)
    {
        for (;;) {
            size_t at = got_.find(pattern, scanned_);
            if (at != std::string::npos) {
                scanned_ = at + pattern.size();
                return at;
            }
            scanned_ = got_.size() > pattern.size() ? got_.size() - pattern.size() : 0;
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                ADD_FAILURE() << "stream ended before the expected bytes";
                return std::string::npos;
            }
            got_.append(buf, (size_t)n);
        }
    }

    // One return-path message.
    void send(uint16_t type, const std::string &payload)
    {
        std::string m;
        m.push_back((char)(type >> 8));
        m.push_back((char)type);
        m.push_back((char)(payload.size() >> 8));
        m.push_back((char)payload.size());
        m += payload;
        raw(m);
    }

    void raw(const std::string &bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    // Reads the rest of the stream on a thread of its own.
    void drain()
    {
        drain_ = std::thread([this] {
            char buf[65536];
            while (read(fd_, buf, sizeof(buf)) > 0) {
            }
        });
    }

    // The rest of the preempt channel, once the source has closed it.
    std::string rest_of_preempt()
    {
        std::string out;
        char buf[8192];
        ssize_t k;
        while ((k = read(pfd_, buf, sizeof(buf))) > 0) {
            out.append(buf, (size_t)k);
        }
        return out;
    }

    const std::string &got() const { return got_; }

private:
    std::string path_;
    int lfd_ = -1, fd_ = -1, pfd_ = -1;
    std::string got_;
    size_t scanned_ = 0;
    std::thread drain_;
};

std::string be(uint64_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; i--) {
        s.push_back((char)(v >> (8 * i)));
    }
    return s;
}

std::string command(uint16_t cmd, const std::string &payload)
{
    return std::string(1, '\x08') + be(cmd, 2) + be(payload.size(), 2) + payload;
}

const uint16_t kRpShut = 1, kRpPong = 2, kRpReqPagesId = 3, kRpReqPages = 4, kRpRecvBitmap = 5, kRpResumeAck = 6;

class EnginePostcopySourceTest : public EnginePairTest {
protected:
    // A running source with RAM postcopy, its precopy held back by a tiny
    // bandwidth so that the switch comes before precopy could end; with
    // SLOW its postcopy too, so that it is still sending when the test acts.
    // (The slowed stream needs seconds per 3 MiB of pattern; the patterns of
    // those tests are long enough that it is still sending when they act.)
    void start(Engine &a, PeerDestination &peer, const std::string &sock, bool slow = false, bool drain = true,
               bool gate = false)
    {
        a.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
        if (gate) {
            a.execute("migrate-set-capabilities",
                      parse(R"({"capabilities": [{"capability": "pause-before-switchover", "state": true}]})"));
        }
        a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
        if (slow) {
            a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 10})"));
        }
        EXPECT_EQ(a.refused("migrate-start-postcopy"), "Postcopy must be started after migration has been started");
        a.execute("migrate", uri_args("unix:" + sock));
        a.execute("migrate-start-postcopy");
        peer.accept_source();
        if (gate) {
            // Stopped before the switch until migrate-continue.
            a.wait_status({"pre-switchover"});
            EXPECT_EQ(a.run_state(), "finish-migrate");
            a.execute("migrate-continue", parse(R"({"state": "pre-switchover"})"));
        }
        // The package ends with the ping that asks whether it was loaded.
        size_t listen = peer.read_until(command(4, ""));
        size_t ping = peer.read_until(command(2, be(0x42, 4)));
        size_t run = peer.read_until(command(5, ""));
        EXPECT_LT(listen, ping);
        EXPECT_LT(ping, run);
        // Discards of the pages still dirty went before the package.
        size_t discard = peer.got().find(std::string(1, '\x08') + be(6, 2));
        EXPECT_LT(discard, listen);
        Json::Value info = a.wait_status({"postcopy-device"});
        EXPECT_EQ(a.refused("migrate_cancel"), "Postcopy migration in progress, cannot cancel.");
        EXPECT_EQ(a.run_state(), "finish-migrate");
        run_at_ = run;
        peer.send(kRpPong, be(0x42, 4));
        if (drain) {
            peer.drain();
            a.wait_status({"postcopy-active"});
        }
    }

    size_t run_at_ = 0;
};

// release-ram: at the switch the RAM already sent is given back to the host,
// and so is each page sent in postcopy once it went out: the migration
// completes and the source's RAM no longer holds the pattern.
TEST_F(EnginePostcopySourceTest, ReleaseRamGivesSentPagesBack)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "release-ram", "state": true}]})"));
    start(a, peer, sock);
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    std::string err = a.stderr_text();
    EXPECT_EQ(err.find("ram_block_discard_shared_range"), std::string::npos) << err;
    EXPECT_EQ(err.find("migrate: madvise DONTNEED failed"), std::string::npos) << err;
    EXPECT_FALSE(guest_blob(a, "a.ram") == blob_);
}

TEST_F(EnginePostcopySourceTest, PagesGoOnRequestAndTheMigrationCompletes)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    std::vector<std::string> args = source_args(false);
    args.insert(args.end(), {"-blockdev", "driver=null-co,node-name=disk0,size=67108864"});
    Engine a(dir_, "a", args);
    // A block dirty bitmap's contents travel in the postcopy phase.
    add_bitmap(a, "bm0", 65536);
    Json::Value hmp;
    hmp["command-line"] = "yavo-io disk0 \"write 1M 64k\"";
    a.execute("human-monitor-command", hmp);
    enable_bitmap_migration(a);
    start(a, peer, sock, false, false, true);
    // The definition at setup: start flags, node and bitmap names,
    // granularity, enabled.
    EXPECT_NE(peer.got().find(std::string("\x1c\x05" "disk0" "\x03" "bm0", 11) + be(65536, 4) + std::string("\x01", 1)),
              std::string::npos);
    // Its bits after the switch: one chunk of 1024 bits over the whole node.
    size_t bits = peer.read_until(std::string("\x40", 1) + be(0, 8) + be(131072, 4) + be(128, 8));
    EXPECT_GT(bits, run_at_);
    EXPECT_EQ(peer.got()[bits + 21 + 2], 1);  // bit 16: the write at 1 MiB
    peer.drain();
    a.wait_status({"postcopy-active"});
    // Two pages of the pattern, the second request naming no block.
    peer.send(kRpReqPagesId, be(kBlobAddr + 8 * 4096, 8) + be(4096, 4) + std::string("\x03ram", 4));
    peer.send(kRpReqPages, be(kBlobAddr + 64 * 4096, 8) + be(8192, 4));
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(info["ram"]["postcopy-requests"].asInt64(), 2);
    EXPECT_EQ(a.run_state(), "postmigrate");
}

struct BadRequest {
    uint16_t type;
    std::string payload;
    const char *error;
};

// A request the source cannot serve breaks the postcopy channel: the
// migration pauses (the guest runs on the destination) instead of failing.
TEST_F(EnginePostcopySourceTest, BadRequestsPauseTheMigration)
{
    make_blob(24 << 20);
    const BadRequest cases[] = {
        {kRpReqPagesId, be(0, 8) + be(4096, 4) + std::string("\x06nosuch", 7), "MIG_RP_MSG_REQ_PAGES has no block 'nosuch'"},
        {kRpReqPages, be(0, 8) + be(4096, 4), "MIG_RP_MSG_REQ_PAGES has no previous block"},
        {kRpReqPagesId, be(64ull << 20, 8) + be(4096, 4) + std::string("\x03ram", 4),
         "MIG_RP_MSG_REQ_PAGES request overrun, start=4000000 len=1000 blocklen=4000000"},
        {kRpReqPagesId, be(100, 8) + be(4096, 4) + std::string("\x03ram", 4),
         "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:64 len: 4096"},
    };
    for (const BadRequest &c : cases) {
        SCOPED_TRACE(c.error);
        std::string sock = dir_ + "/peer.sock";
        unlink(sock.c_str());
        PeerDestination peer(sock);
        Engine a(dir_, "a", source_args(false));
        start(a, peer, sock, true);
        peer.send(c.type, c.payload);
        Json::Value info = a.wait_status({"postcopy-paused"});
        EXPECT_EQ(info["error-desc"].asString(), c.error);
        EXPECT_NE(a.stderr_text().find("Detected IO failure for postcopy. Migration paused."), std::string::npos);
    }
}

TEST_F(EnginePostcopySourceTest, PausedMigrationResumesOnANewChannel)
{
    make_blob(24 << 20);
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    EXPECT_EQ(a.refused("migrate-pause"),
              "migrate-pause is currently only supported during postcopy-active or postcopy-recover state");
    start(a, peer, sock, true);
    a.execute("migrate-pause");
    Json::Value info = a.wait_status({"postcopy-paused"});
    EXPECT_EQ(info["error-desc"].asString(), "Postcopy migration is paused by the user");
    EXPECT_EQ(a.refused("migrate_cancel"), "Postcopy migration in progress, cannot cancel.");
    EXPECT_EQ(a.refused("migrate", uri_args("unix:" + sock)), "There's a migration process in progress");
    Json::Value resume = uri_args("unix:" + dir_ + "/nobody.sock");
    resume["resume"] = true;
    EXPECT_NE(a.refused("migrate", resume), "");
    EXPECT_EQ(a.execute("query-migrate")["status"].asString(), "postcopy-paused");

    std::string sock2 = dir_ + "/peer2.sock";
    PeerDestination peer2(sock2);
    resume["uri"] = "unix:" + sock2;
    a.execute("migrate", resume);
    peer2.accept_source();
    // The source asks which pages arrived; all but eight of them did.
    peer2.read_until(command(10, std::string("\x03ram", 4)));
    EXPECT_EQ(a.execute("query-migrate")["status"].asString(), "postcopy-recover");
    std::string bitmap(2048, '\xff');
    bitmap[kBlobAddr / 4096 / 8] = 0;
    peer2.send(kRpRecvBitmap, std::string("\x03ram", 4));
    peer2.raw(be(2048, 8) + bitmap + be(0x0123456789ABCDEFull, 8));
    peer2.read_until(command(9, ""));
    peer2.send(kRpResumeAck, be(1, 4));
    a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
    peer2.send(kRpShut, be(0, 4));
    peer2.drain();
    info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
}

// With postcopy-preempt a requested page goes at once on a channel of its
// own, ahead of everything the main stream still has to send.
TEST_F(EnginePostcopySourceTest, PreemptChannelCarriesRequestedPages)
{
    // A pattern long enough that the slowed main stream is far from its end
    // when the request comes.
    make_blob(24 << 20);
    const size_t last = blob_.size() / 4096 - 2;
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true},
                                         {"capability": "postcopy-preempt", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10, "max-postcopy-bandwidth": 10})"));
    EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x")), "Migration requires multi-channel URIs (e.g. tcp)");
    a.execute("migrate", uri_args("unix:" + sock));
    a.execute("migrate-start-postcopy");
    peer.accept_source();
    // The first ping is answered: the destination reads the main stream.
    peer.read_until(command(2, be(1, 4)));
    peer.send(kRpPong, be(1, 4));
    peer.accept_preempt();
    peer.read_until(command(2, be(0x42, 4)));
    peer.send(kRpPong, be(0x42, 4));
    peer.drain();
    a.wait_status({"postcopy-active"});
    const uint64_t pages[] = {kBlobAddr + last * 4096, kBlobAddr + (last + 1) * 4096};
    peer.send(kRpReqPagesId, be(pages[0], 8) + be(8192, 4) + std::string("\x03ram", 4));
    // The first names its block, the second continues it.
    std::string got = peer.read_preempt(8 + 4 + 4096 + 8 + 4096);
    EXPECT_EQ(got.substr(0, 8), be(pages[0] | 0x08, 8));
    EXPECT_EQ(got.substr(8, 4), std::string("\x03ram", 4));
    EXPECT_TRUE(got.compare(12, 4096, blob_, last * 4096, 4096) == 0);
    EXPECT_EQ(got.substr(12 + 4096, 8), be(pages[1] | 0x08 | 0x20, 8));
    EXPECT_TRUE(got.compare(20 + 4096, 4096, blob_, (last + 1) * 4096, 4096) == 0);
    // A page already sent is not sent again.
    peer.send(kRpReqPages, be(pages[1], 8) + be(4096, 4));
    a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(info["ram"]["postcopy-requests"].asInt64(), 2);
    // At the end the preempt channel carries only the end marker.
    EXPECT_EQ(peer.rest_of_preempt(), be(0x10, 8));
}

}  // namespace

namespace {

// Two engines over one qcow2 image: the image belongs to one of them at a
// time. The destination opens it inactive, the source gives it up at the
// switchover, and takes it back when the migration does not complete.
class EngineActivationTest : public EnginePairTest {
protected:
    std::string image_;

    void SetUp() override
    {
        EnginePairTest::SetUp();
        image_ = dir_ + "/shared.qcow2";
        int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The image is made as users make one: by an engine.
        Engine c(dir_, "create", {"-m", "0", "-S"});
        Json::Value file = parse(R"({"driver": "file", "node-name": "new-file"})");
        file["filename"] = image_;
        c.execute("blockdev-add", file);
        c.execute("blockdev-create", parse(R"({"job-id": "mk", "options": {"driver": "qcow2", "file": "new-file",
                                                "size": 8388608}})"));
        for (;;) {
            Json::Value jobs = c.execute("query-jobs");
            ASSERT_EQ(jobs.size(), 1u);
            if (jobs[0]["status"].asString() == "concluded") {
                EXPECT_FALSE(jobs[0].isMember("error")) << compact(jobs);
                break;
            }
            usleep(5000);
        }
        c.execute("job-dismiss", parse(R"({"id": "mk"})"));
        c.execute("blockdev-del", parse(R"({"node-name": "new-file"})"));
    }

    std::vector<std::string> disk_args() const
    {
        return {"-m", "0", "-blockdev", "driver=qcow2,node-name=disk0,file.driver=file,file.filename=" + image_};
    }

    // The output of one yavo-io line on the node.
    static std::string io(Engine &e, const std::string &line)
    {
        Json::Value a;
        a["command-line"] = "yavo-io disk0 \"" + line + "\"";
        return e.execute("human-monitor-command", a).asString();
    }

    static bool refused(const std::string &out) { return out.find("Operation not permitted") != std::string::npos; }

    // Whether query-named-block-nodes shows the qcow2 node active.
    static bool active(Engine &e)
    {
        for (const Json::Value &n : e.execute("query-named-block-nodes")) {
            if (n["node-name"].asString() == "disk0") {
                return n["active"].asBool();
            }
        }
        ADD_FAILURE() << "no node disk0";
        return false;
    }
};

TEST_F(EngineActivationTest, MigrationHandsTheImageOver)
{
    std::string sock = dir_ + "/mig.sock";
    std::vector<std::string> dst = disk_args();
    dst.insert(dst.end(), {"-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst);
    // Until the source hands the image over the destination does not write.
    EXPECT_FALSE(active(b));
    EXPECT_TRUE(refused(io(b, "write -P 0x44 0 4k")));
    Engine a(dir_, "a", disk_args());
    // Written after the destination read the image's tables: it must read
    // them again when it takes the image over.
    std::string out = io(a, "write -P 0x11 0 64k");
    EXPECT_FALSE(refused(out)) << out;
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed") << a.stderr_text();
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    // The source gave the image up.
    EXPECT_FALSE(active(a));
    EXPECT_TRUE(active(b));
    EXPECT_TRUE(refused(io(a, "write -P 0x22 64k 4k")));
    // The destination owns it now.
    out = io(b, "read -P 0x11 0 64k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    out = io(b, "write -P 0x33 1M 64k");
    EXPECT_FALSE(refused(out)) << out;
    out = io(b, "read -P 0x33 1M 64k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

// A destination started paused takes the image over at cont.
TEST_F(EngineActivationTest, PausedDestinationTakesTheImageAtCont)
{
    std::string sock = dir_ + "/mig.sock";
    std::vector<std::string> dst = disk_args();
    dst.insert(dst.end(), {"-S", "-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst);
    Engine a(dir_, "a", disk_args());
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "late-block-activate", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "paused");
    EXPECT_TRUE(refused(io(b, "write -P 0x33 0 4k")));
    b.execute("cont");
    EXPECT_EQ(b.run_state(), "running");
    std::string out = io(b, "write -P 0x33 0 4k");
    EXPECT_FALSE(refused(out)) << out;
}

// The source waits for the destination's verdict after it gave the image
// up; a cancel there gives the image back and the guest runs on.
TEST_F(EngineActivationTest, CancelledMigrationLeavesTheSourceWritable)
{
    std::string sock = dir_ + "/mig.sock";
    // A destination that reads the stream and never answers.
    int lfd = listen_unix(sock);
    std::thread reader([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        char buf[65536];
        while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    Engine a(dir_, "a", disk_args());
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "return-path", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(a.wait_status({"device"})["status"].asString(), "device");
    EXPECT_TRUE(refused(io(a, "write -P 0x55 0 4k")));
    a.execute("migrate_cancel");
    EXPECT_EQ(a.wait_status({"cancelled", "failed"})["status"].asString(), "cancelled") << a.stderr_text();
    reader.join();
    close(lfd);
    EXPECT_EQ(a.run_state(), "running");
    std::string out = io(a, "write -P 0x55 0 4k");
    EXPECT_FALSE(refused(out)) << out;
    out = io(a, "read -P 0x55 0 4k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

}  // namespace

namespace {

// With x-preempt-pre-7-2 (engines before 7.2) the preempt channel connects
// when the migration starts, not at the switch, and is shut down after its
// end marker.
TEST_F(EnginePostcopySourceTest, OldPreemptChannelConnectsAtTheStart)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    std::vector<std::string> args = source_args(false);
    args.insert(args.end(), {"-global", "migration.x-preempt-pre-7-2=on"});
    Engine a(dir_, "a", args);
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true},
                                         {"capability": "postcopy-preempt", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
    a.execute("migrate", uri_args("unix:" + sock));
    peer.accept_source();
    // Before the switch is asked for.
    peer.accept_preempt();
    a.execute("migrate-start-postcopy");
    peer.read_until(command(2, be(0x42, 4)));
    peer.send(kRpPong, be(0x42, 4));
    peer.drain();
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    // Nothing was requested: the end marker, then the source shut it down.
    EXPECT_EQ(peer.rest_of_preempt(), be(0x10, 8));
}

}  // namespace

namespace {

// A live device-state save of a stopped guest hands the images over too.
TEST_F(EngineActivationTest, DeviceStateSaveOfAStoppedGuestGivesTheImageUp)
{
    std::vector<std::string> args = disk_args();
    args.push_back("-S");
    Engine a(dir_, "a", args);
    Json::Value save;
    save["filename"] = dir_ + "/dev.state";
    save["live"] = false;
    a.execute("xen-save-devices-state", save);
    EXPECT_TRUE(active(a));
    save["live"] = true;
    a.execute("xen-save-devices-state", save);
    EXPECT_FALSE(active(a));
    EXPECT_TRUE(refused(io(a, "write -P 0x11 0 4k")));
}

}  // namespace

namespace {

// Two engines doing RAM postcopy: the destination registers its guest RAM
// for missing-page faults, asks for what it touches and places the pages.
class EnginePostcopyPairTest : public EnginePairTest {
protected:
    void SetUp() override
    {
        EnginePairTest::SetUp();
        make_blob(8 << 20);
    }

    static void enable_postcopy(Engine &e)
    {
        e.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    }

    // Source A running with the pattern switches to postcopy before its
    // precopy could end; both streams crawl, so that what the destination
    // reads comes on request.
    void start(Engine &a, Engine &b, const std::string &sock, bool preempt = false)
    {
        enable_postcopy(b);
        if (preempt) {
            enable_preempt(b);
        }
        incoming_surviving_failure(b, "unix:" + sock);
        enable_postcopy(a);
        if (preempt) {
            enable_preempt(a);
        }
        a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10, "max-postcopy-bandwidth": 10})"));
        a.execute("migrate", uri_args("unix:" + sock));
        a.execute("migrate-start-postcopy");
        a.wait_status({"postcopy-active"});
        b.wait_status({"postcopy-active"});
        EXPECT_EQ(b.run_state(), "running");
    }

    static void enable_preempt(Engine &e)
    {
        e.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "postcopy-preempt", "state": true}]})"));
    }

    // The destination reads the end of the pattern, far from what the
    // crawling stream has sent: the pages come on request (on the preempt
    // channel with PREEMPT), then the rest, and both ends complete.
    void asks_for_what_it_touches(bool preempt)
    {
        std::string sock = dir_ + "/mig.sock";
        Engine b(dir_, "b", {"-incoming", "defer"});
        Engine a(dir_, "a", source_args(false));
        start(a, b, sock, preempt);
        EXPECT_EQ(tail_pages(b, "tail", 8), blob_tail(8));
        Json::Value info = a.execute("query-migrate");
        EXPECT_EQ(info["status"].asString(), "postcopy-active");
        EXPECT_GE(info["ram"]["postcopy-requests"].asInt64(), 8);
        a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
        info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
        Json::Value binfo = b.wait_status({"completed", "failed"});
        ASSERT_EQ(binfo["status"].asString(), "completed") << compact(binfo) << b.stderr_text();
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
        EXPECT_EQ(b.run_state(), "running");
        EXPECT_EQ(a.run_state(), "postmigrate");
    }

    // The last PAGES pages of the pattern as the destination reads them.
    std::string tail_pages(Engine &e, const std::string &name, size_t pages)
    {
        Json::Value args;
        args["val"] = Json::UInt64(kBlobAddr + blob_.size() - pages * 4096);
        args["size"] = Json::UInt64(pages * 4096);
        args["filename"] = dir_ + "/" + name;
        e.execute("pmemsave", args);
        return read_file(dir_ + "/" + name);
    }

    void recovers_on_a_new_channel(bool preempt)
    {
        std::string sock = dir_ + "/mig.sock";
        Engine b(dir_, "b", {"-incoming", "defer"});
        Engine a(dir_, "a", source_args(false));
        EXPECT_EQ(b.refused("migrate-recover", uri_args("unix:" + dir_ + "/early.sock")),
                  "Migrate recover can only be run when postcopy is paused.");
        start(a, b, sock, preempt);
        EXPECT_EQ(tail_pages(b, "tail", 2), blob_tail(2));
        b.execute("migrate-pause");
        b.wait_status({"postcopy-paused"});
        a.wait_status({"postcopy-paused"});
        EXPECT_NE(b.stderr_text().find("Detected IO failure for postcopy. Migration paused."), std::string::npos);
        EXPECT_EQ(b.run_state(), "running");

        std::string sock2 = dir_ + "/mig2.sock";
        b.execute("migrate-recover", uri_args("unix:" + sock2));
        Json::Value resume = uri_args("unix:" + sock2);
        resume["resume"] = true;
        a.execute("migrate", resume);
        a.wait_status({"postcopy-active"});
        b.wait_status({"postcopy-active"});
        EXPECT_EQ(tail_pages(b, "tail2", 16), blob_tail(16));
        a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
        Json::Value binfo = b.wait_status({"completed", "failed"});
        ASSERT_EQ(binfo["status"].asString(), "completed") << compact(binfo) << b.stderr_text();
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }

    std::string blob_tail(size_t pages) const { return blob_.substr(blob_.size() - pages * 4096); }
};

TEST_F(EnginePostcopyPairTest, DestinationAsksForWhatItTouches) { asks_for_what_it_touches(false); }

TEST_F(EnginePostcopyPairTest, RequestedPagesComeOnThePreemptChannel) { asks_for_what_it_touches(true); }

// A broken channel pauses both ends while the guest runs on the
// destination; migrate-recover and a resumed migrate bring a new channel,
// the destination says which pages it has and asks again for those it
// still waits for, and the migration completes with every page in place.
TEST_F(EnginePostcopyPairTest, PausedPostcopyRecoversOnANewChannel) { recovers_on_a_new_channel(false); }

// The source connects its preempt channel again after the resume.
TEST_F(EnginePostcopyPairTest, PausedPostcopyWithPreemptRecovers) { recovers_on_a_new_channel(true); }

}  // namespace

namespace {

// A background snapshot of a running engine into a file, restored by a new
// engine: its RAM is the source's. A file cut short fails the restore with
// the loader's error, and the restoring engine stays up.
class EngineBackgroundSnapshotTest : public EnginePairTest {};

TEST_F(EngineBackgroundSnapshotTest, SnapshotOfARunningMachineRestores)
{
    std::string file = dir_ + "/snap";
    {
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "background-snapshot", "state": true}]})"));
        EXPECT_EQ(a.refused("migrate-set-capabilities",
                            parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})")),
                  "Background-snapshot is not compatible with postcopy-ram");
        a.execute("migrate", uri_args("file:" + file));
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
        EXPECT_EQ(a.run_state(), "running");
    }
    {
        Engine b(dir_, "b", {"-incoming", "defer"});
        incoming_surviving_failure(b, "file:" + file);
        Json::Value info = b.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << b.stderr_text();
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
        EXPECT_EQ(b.run_state(), "running");
    }
    std::string whole = read_file(file);
    for (size_t keep : {size_t(64), whole.size() / 2}) {
        SCOPED_TRACE(keep);
        std::ofstream(dir_ + "/short", std::ios::binary) << whole.substr(0, keep);
        Engine c(dir_, "c", {"-incoming", "defer"});
        incoming_surviving_failure(c, "file:" + dir_ + "/short");
        Json::Value info = c.wait_status({"completed", "failed"});
        EXPECT_EQ(info["status"].asString(), "failed");
        EXPECT_EQ(info["error-desc"].asString().rfind("load of migration failed: ", 0), 0u) << compact(info);
        EXPECT_EQ(c.run_state(), "inmigrate");
    }
}

}  // namespace
