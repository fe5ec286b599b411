// SPDM through the test protocol, against a loopback responder of our own:
// the DOE capability's discovery, requests written into the write mailbox
// reaching the responder and its answers coming back through the read
// mailbox, answers the engine must refuse, a guest that never reads its
// answers, Security Send and Receive over the NVMe transport, and the
// realize refusals.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/nvme/nvme_ytest_fixture.h"
#include "system/engine_test_util.h"

namespace {

using namespace nvme_ytest;

constexpr uint64_t kEcam = 0xB0000000;
constexpr int kDevfn = 4 << 3;
constexpr uint32_t kDoe = 0x100;
constexpr uint32_t kGo = 0x80000000u, kReady = 0x80000000u, kError = 0x4;
constexpr uint32_t kSpdmHeader = 0x00010001;  // PCI-SIG, CMA/SPDM
constexpr uint32_t kNormal = 1, kShutdown = 0xFFFE;
constexpr uint32_t kTransDoe = 2, kTransNvme = 4;

bool read_all(int fd, void *buf, size_t len)
{
    uint8_t *p = (uint8_t *)buf;
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void send_all(int fd, const void *buf, size_t len)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

// One frame: command, transport and length as big-endian words, then the
// bytes. LENGTH may claim more than BYTES holds.
void send_frame(int fd, uint32_t cmd, uint32_t transport, const std::vector<uint8_t> &bytes,
                uint32_t length)
{
    uint32_t hdr[3] = {htonl(cmd), htonl(transport), htonl(length)};
    std::vector<uint8_t> frame((uint8_t *)hdr, (uint8_t *)hdr + sizeof(hdr));
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    send_all(fd, frame.data(), frame.size());
}
void send_frame(int fd, uint32_t cmd, uint32_t transport, const std::vector<uint8_t> &bytes)
{
    send_frame(fd, cmd, transport, bytes, (uint32_t)bytes.size());
}

// The responder: accepts one connection on 127.0.0.1 and hands every
// frame it receives to ANSWER, which writes the reply.
class Responder {
public:
    struct Frame {
        uint32_t cmd, transport;
        std::vector<uint8_t> data;
    };
    using Answer = std::function<void(int fd, const Frame &)>;

    explicit Responder(Answer answer) : answer_(std::move(answer))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, (sockaddr *)&a, sizeof(a)), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
        socklen_t len = sizeof(a);
        getsockname(listen_fd_, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        // Wakes the thread whether it waits in accept or in recv.
        shutdown(listen_fd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        }
        thread_.join();
        close(listen_fd_);
    }
    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }

    uint16_t port = 0;

private:
    void serve()
    {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        {
            std::lock_guard<std::mutex> g(mu_);
            conn_ = fd;
        }
        for (;;) {
            uint32_t hdr[3];
            if (!read_all(fd, hdr, sizeof(hdr))) break;
            Frame f{ntohl(hdr[0]), ntohl(hdr[1]), std::vector<uint8_t>(ntohl(hdr[2]))};
            if (!read_all(fd, f.data.data(), f.data.size())) break;
            {
                std::lock_guard<std::mutex> g(mu_);
                frames_.push_back(f);
            }
            if (f.cmd == kShutdown) break;
            answer_(fd, f);
        }
        std::lock_guard<std::mutex> g(mu_);
        conn_ = -1;
        close(fd);
    }

    Answer answer_;
    int listen_fd_ = -1;
    int conn_ = -1;
    std::mutex mu_;
    std::vector<Frame> frames_;
    std::thread thread_;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7);
    return b;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t> &dws)
{
    std::vector<uint8_t> b;
    for (uint32_t d : dws)
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(d >> (8 * i)));
    return b;
}

// A short SPDM request object: the DOE header and GET_VERSION.
const std::vector<uint32_t> kRequest = {kSpdmHeader, 3, 0x00008410};

class NvmeSpdmYtest : public NvmeYtest {
protected:
    void start_with(Responder &r, const std::string &extra = "")
    {
        ASSERT_NO_FATAL_FAILURE(start_q35(",spdm_port=" + std::to_string(r.port) + extra));
        out("outl", 0xCF8, 0x80000060);
        out("outl", 0xCFC, kEcam | 1);
    }
    uint64_t reg(uint32_t off) { return kEcam + ((uint64_t)kDevfn << 12) + kDoe + off; }
    uint32_t status() { return (uint32_t)in("readl", reg(0x0C)); }

    // Writes OBJ into the write mailbox and sets Go.
    void request(const std::vector<uint32_t> &obj)
    {
        for (uint32_t d : obj) out("writel", reg(0x10), d);
        out("writel", reg(0x08), kGo);
    }
    // Reads the whole answer, at most LIMIT dwords.
    std::vector<uint32_t> answer(size_t limit = 4096)
    {
        std::vector<uint32_t> dws;
        while ((status() & kReady) && dws.size() < limit) {
            dws.push_back((uint32_t)in("readl", reg(0x14)));
            out("writel", reg(0x14), 0);
        }
        return dws;
    }
    std::vector<uint32_t> exchange(const std::vector<uint32_t> &obj)
    {
        request(obj);
        return answer();
    }
};

TEST_F(NvmeSpdmYtest, DiscoveryListsBothSpdmProtocols)
{
    Responder r([](int, const Responder::Frame &) {});
    ASSERT_NO_FATAL_FAILURE(start_with(r));
    EXPECT_EQ(in("readl", reg(0)) & 0xFFFFF, 0x1002Eu) << "DOE capability, version 1";
    EXPECT_EQ(in("readl", reg(4)) & 1, 1u) << "interrupt capable";
    const uint32_t expect[] = {0x01000001, 0x02010001, 0x00020001};
    for (uint32_t index = 0; index < 3; index++) {
        EXPECT_EQ(exchange({0x00000001, 3, index}),
                  (std::vector<uint32_t>{0x00000001, 3, expect[index]}))
            << "index " << index;
    }
    EXPECT_TRUE(r.frames().empty()) << "discovery stays in the mailbox";
}

TEST_F(NvmeSpdmYtest, RequestsReachTheResponderAndAnswersComeBack)
{
    // Answers of whole dwords, of a byte count padded to dwords, and of
    // the largest size taken, in that order.
    const std::vector<std::vector<uint8_t>> answers = {
        bytes_of({kSpdmHeader, 3, 0x00000410}), pattern(10, 0x31), pattern(4608, 0x52)};
    size_t next = 0;
    Responder r([&](int fd, const Responder::Frame &) {
        send_frame(fd, kNormal, kTransDoe, answers[next++ % answers.size()]);
    });
    ASSERT_NO_FATAL_FAILURE(start_with(r));

    const std::vector<uint32_t> long_request = [] {
        std::vector<uint32_t> v = {kSpdmHeader, 40};
        for (uint32_t i = 2; i < 40; i++) v.push_back(0xA5000000 | i);
        return v;
    }();
    const std::vector<std::vector<uint32_t>> requests = {kRequest, long_request, kRequest};
    for (size_t i = 0; i < requests.size(); i++) {
        std::vector<uint8_t> want = answers[i];
        want.resize((want.size() + 3) / 4 * 4, 0);
        EXPECT_EQ(bytes_of(exchange(requests[i])), want) << "answer " << i;
        std::vector<Responder::Frame> got = r.frames();
        ASSERT_EQ(got.size(), i + 1);
        EXPECT_EQ(got[i].cmd, kNormal);
        EXPECT_EQ(got[i].transport, kTransDoe);
        EXPECT_EQ(got[i].data, bytes_of(requests[i])) << "request " << i;
    }
    // The secured protocol goes the same way.
    EXPECT_EQ(exchange({0x00020001, 3, 0x1234}).size(), 3u);
    EXPECT_EQ(r.frames().back().data, bytes_of({0x00020001, 3, 0x1234}));

    // Requests whose length does not match their header never leave the
    // mailbox.
    size_t before = r.frames().size();
    EXPECT_TRUE(exchange({kSpdmHeader, 5, 1, 2}).empty()) << "shorter than its header";
    EXPECT_TRUE(exchange({kSpdmHeader, 2, 1, 2}).empty()) << "longer than its header";
    EXPECT_TRUE(exchange({kSpdmHeader, 0, 1}).empty()) << "a length of 0 means the whole mailbox";
    EXPECT_EQ(r.frames().size(), before);
    EXPECT_EQ(status() & kError, 0u);
}

struct HostileCase {
    const char *name;
    std::function<void(int fd)> reply;
};

TEST_F(NvmeSpdmYtest, HostileAnswersAreRefused)
{
    const HostileCase cases[] = {
        {"one byte over the largest answer", [](int fd) { send_frame(fd, kNormal, kTransDoe, pattern(4609, 1)); }},
        {"a length of nearly 4 GiB", [](int fd) { send_frame(fd, kNormal, kTransDoe, {}, 0xFFFFFFF0u); }},
        {"an unknown command", [](int fd) { send_frame(fd, 0x1234, kTransDoe, pattern(12, 2)); }},
        {"an empty answer", [](int fd) { send_frame(fd, kNormal, kTransDoe, {}); }},
        {"a header cut short", [](int fd) {
             uint32_t w = htonl(kNormal);
             send_all(fd, &w, sizeof(w));
             shutdown(fd, SHUT_WR);
         }},
    };
    for (const HostileCase &c : cases) {
        stop_engine();
        Responder r([&](int fd, const Responder::Frame &) { c.reply(fd); });
        ASSERT_NO_FATAL_FAILURE(start_with(r));
        EXPECT_TRUE(exchange(kRequest).empty()) << c.name;
        EXPECT_EQ(in("readl", reg(0x14)), 0u) << c.name;
        EXPECT_EQ(r.frames().size(), 1u) << c.name;
        // The connection is given up: further requests are refused
        // without reaching the responder, and the mailbox still works.
        EXPECT_TRUE(exchange(kRequest).empty()) << c.name;
        EXPECT_EQ(r.frames().size(), 1u) << c.name;
        EXPECT_EQ(exchange({0x00000001, 3, 1}), (std::vector<uint32_t>{0x00000001, 3, 0x02010001}))
            << c.name;
    }
}

TEST_F(NvmeSpdmYtest, UnreadAnswersCannotOverrunTheReadMailbox)
{
    // Each answer takes 1152 dwords: 227 fit the 0x40000-dword mailbox.
    uint32_t seq = 0;
    Responder r([&](int fd, const Responder::Frame &) {
        std::vector<uint8_t> a = pattern(4608, (uint8_t)seq);
        a[0] = (uint8_t)seq++;
        send_frame(fd, kNormal, kTransDoe, a);
    });
    ASSERT_NO_FATAL_FAILURE(start_with(r));
    for (uint32_t d : kRequest) out("writel", reg(0x10), d);
    for (int i = 0; i < 227; i++) {
        out("writel", reg(0x08), kGo);
        ASSERT_EQ(status() & kReady, kReady) << i;
    }
    EXPECT_EQ(in("readl", reg(0x14)) & 0xFF, 0u) << "the first answer is read first";
    // The 228th answer does not fit: the request is discarded and the
    // mailbox emptied, but the responder keeps its connection.
    out("writel", reg(0x08), kGo);
    EXPECT_EQ(r.frames().size(), 228u);
    EXPECT_EQ(in("readl", reg(0x14)), 0u);
    std::vector<uint32_t> a = exchange(kRequest);
    ASSERT_EQ(a.size(), 1152u);
    EXPECT_EQ(a[0] & 0xFF, 228u);
    EXPECT_EQ(r.frames().size(), 229u);
}

// The mailbox belongs to the PCI function: a controller reset (CC.EN from 1
// to 0) leaves a waiting answer and the interrupt enable alone, while a
// function-level reset returns the mailbox to idle with its registers at
// their reset values, so stale answers and half-written requests are gone.
TEST_F(NvmeSpdmYtest, FunctionLevelResetEmptiesTheMailbox)
{
    constexpr uint32_t kIntrEnable = 0x2, kIntrStatus = 0x2;
    Responder r([](int, const Responder::Frame &) {});
    ASSERT_NO_FATAL_FAILURE(start_with(r));
    ASSERT_NO_FATAL_FAILURE(enable());
    out("writel", reg(0x08), kIntrEnable);
    for (uint32_t d : {0x00000001u, 3u, 1u}) out("writel", reg(0x10), d);
    out("writel", reg(0x08), kGo | kIntrEnable);
    ASSERT_EQ(status(), kReady | kIntrStatus);

    out("writel", kBar + 0x14, 0);
    EXPECT_EQ(in("readl", kBar + 0x1C) & 1, 0u) << "the controller is reset";
    EXPECT_EQ(status(), kReady | kIntrStatus);
    EXPECT_EQ(in("readl", reg(0x08)), kIntrEnable);
    EXPECT_EQ(in("readl", reg(0x14)), 0x00000001u) << "the answer still waits";

    // A request begun behind the answer, then the reset (device control,
    // initiate function-level reset).
    out("writel", reg(0x10), 0x00000001);
    out("writel", kEcam + ((uint64_t)kDevfn << 12) + 0x88, 0x8000);
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(in("readl", reg(0x08)), 0u) << "interrupt enable back at 0";
    EXPECT_EQ(in("readl", reg(0x14)), 0u);
    EXPECT_EQ(exchange({0x00000001, 3, 2}), (std::vector<uint32_t>{0x00000001, 3, 0x00020001}))
        << "a whole new request, answered alone";
    EXPECT_TRUE(r.frames().empty());
}

class NvmeSecurityYtest : public NvmeSpdmYtest {
protected:
    Cqe security(uint8_t opc, uint8_t secp, uint16_t spsp, uint32_t len)
    {
        Cmd c;
        c.opc = opc;
        c.prp1 = kData;
        c.cdw10 = (uint32_t)secp << 24 | (uint32_t)spsp << 8;
        c.cdw11 = len;
        return admin(c);
    }
};

TEST_F(NvmeSecurityYtest, SendAndReceiveOverTheNvmeTransport)
{
    const std::vector<uint8_t> reply = pattern(20, 0x77);
    uint16_t status = 0;
    Responder r([&](int fd, const Responder::Frame &f) {
        uint8_t st[2] = {(uint8_t)(status >> 8), (uint8_t)status};
        send_frame(fd, f.cmd, kTransNvme, std::vector<uint8_t>(st, st + 2));
        if (f.cmd == 3 && !status) send_frame(fd, kNormal, kTransNvme, reply);
    });
    ASSERT_NO_FATAL_FAILURE(start_with(r, ",spdm_trans=nvme"));
    enable();

    // The supported protocol list names SPDM.
    ASSERT_EQ(security(0x82, 0, 0, 10).status, 0);
    EXPECT_EQ(mem_read(kData, 10), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 0, 0xE8}));

    std::vector<uint8_t> msg = pattern(16, 0x10);
    mem_write(kData, msg);
    ASSERT_EQ(security(0x81, 0xE8, 0x0102, 16).status, 0);
    std::vector<uint8_t> want = {0xE8, 0x02, 0x01, 16, 0, 0, 0};
    want.insert(want.end(), msg.begin(), msg.end());
    ASSERT_EQ(r.frames().size(), 1u);
    EXPECT_EQ(r.frames()[0].cmd, 2u);
    EXPECT_EQ(r.frames()[0].transport, kTransNvme);
    EXPECT_EQ(r.frames()[0].data, want);

    mem_write(kData, std::vector<uint8_t>(64, 0));
    ASSERT_EQ(security(0x82, 0xE8, 0x0102, 64).status, 0);
    EXPECT_EQ(r.frames()[1].cmd, 3u);
    EXPECT_EQ(r.frames()[1].data, (std::vector<uint8_t>{0xE8, 0x02, 0x00, 64, 0, 0, 0}));
    EXPECT_EQ(mem_read(kData, 20), reply);

    // The responder's status completes the command; one that does not fit
    // a completion is a transfer error.
    status = 0x0281;
    EXPECT_EQ(security(0x81, 0xE8, 0, 4).status, 0x0281);
    status = 0xFFFF;
    EXPECT_EQ(security(0x81, 0xE8, 0, 4).status, 0x4004);
    EXPECT_EQ(security(0x82, 0xE8, 0, 4).status, 0x4004);

    // Refused before reaching the responder.
    size_t before = r.frames().size();
    EXPECT_EQ(security(0x81, 0xE8, 0, 4602).status, 0x4002) << "longer than an SPDM message";
    EXPECT_EQ(security(0x81, 0xE8, 0, 0xFFFFFFFF).status, 0x4002);
    EXPECT_EQ(security(0x81, 0x01, 0, 4).status, 0x4002) << "another protocol";
    EXPECT_EQ(security(0x82, 0xE8, 0, 0).status, 0x4002) << "nothing to receive";
    EXPECT_EQ(r.frames().size(), before);
}

TEST_F(NvmeSpdmYtest, RealizeRefusals)
{
    Responder r([](int, const Responder::Frame &) {});
    // A port nobody listens on: one we bound and let go.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    const struct {
        std::string props;
        const char *message;
    } cases[] = {
        {",spdm_port=" + std::to_string(r.port) + ",spdm_trans=mctp", "Unsupported SPDM transport"},
        {",spdm_port=" + std::to_string(ntohs(a.sin_port)), "cannot connect"},
        {",spdm_port=" + std::to_string(r.port) + ",spdm_trans=tcp", "spdm_trans"},
    };
    for (const auto &c : cases) {
        errors_.clear();
        start({"-machine", "pc-q35-11.1", "-nodefaults", "-accel", "ytest", "-m", "128", "-device",
               "nvme,serial=S1,addr=04.0" + c.props});
        std::string text = wait_engine_exit();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.props << ": " << text;
    }
}

TEST_F(NvmeSpdmYtest, SpdmBlocksMigration)
{
    Responder r([](int, const Responder::Frame &) {});
    EngineProcess engine({"-machine", "pc-q35-11.1", "-nodefaults", "-S", "-m", "128", "-device",
                          "nvme,serial=SP-1,spdm_port=" + std::to_string(r.port), "-ymp", "stdio"},
                         dir_ + "/engine");
    engine.negotiate();
    std::string reply = engine.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + dir_ +
                                       "/state\"}}");
    if (reply.find("\"error\"") == std::string::npos) {
        reply = engine_wait_migration(engine);
    }
    EXPECT_NE(reply.find("Migration is not supported for SPDM"), std::string::npos) << reply;
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
