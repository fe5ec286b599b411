// "virtio-sound-pci" driven by the test-side virtio driver under the test
// protocol: the control queue's answers to a table of requests (stream
// information, parameters, prepare, start, release, jacks, channel maps,
// malformed requests), playback of a square wave into the wav back end,
// I/O requests for the wrong direction or above the size bound, release
// of held buffers, buffers dropped at a device reset, realize refusals,
// and the refusal to migrate.
// Kicks are handled in the notify write (ioeventfd=off), so each request
// has been taken when the write returns.
#include <string.h>

#include "hw/audio/sound_ytest_util.h"
#include "system/engine_test_util.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Buf;
using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr uint64_t kVersion1 = 1ull << 32;
constexpr uint32_t kOk = 0x8000, kBad = 0x8001, kNotSupp = 0x8002;
enum { kCtrl, kEvent, kTx, kRx };

std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> v;
    for (uint32_t x : w)
        for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
    return v;
}

std::vector<uint8_t> set_params(uint32_t stream, uint8_t channels, uint8_t format, uint8_t rate,
                                uint32_t period = 2048)
{
    std::vector<uint8_t> v = words({0x101, stream, 8192, period, 0});
    v.insert(v.end(), {channels, format, rate, 0});
    return v;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t o)
{
    return o + 4 <= b.size() ? b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (uint32_t)b[o + 3] << 24 : ~0u;
}

class VirtioSndYtest : public SoundYtest {
protected:
    struct Answer {
        bool answered = false;
        uint32_t len = 0;
        uint32_t status = 0;
        std::vector<uint8_t> resp;
    };

    bool boot(const std::string &dev_opts = "")
    {
        if (!start_board({"-device", "virtio-sound-pci,audiodev=a0,ioeventfd=off,addr=4" + dev_opts},
                         "out.frequency=48000,out.channels=2,out.format=s16"))
            return false;
        d_ = std::make_unique<Driver>([this](const std::string &s) { return cmd(s); }, kSlot << 3);
        d_->map_bars();
        EXPECT_EQ(d_->init_modern(kVersion1), kVersion1);
        for (int i = 0; i < 4; i++) q_[i] = d_->setup_queue(i);
        d_->driver_ok();
        return true;
    }

    // Sends one control request with `writable` bytes of answer room.
    Answer control(const std::vector<uint8_t> &req, uint32_t writable = 4)
    {
        uint64_t r = d_->alloc(req.size() + 1), a = d_->alloc(writable);
        d_->write_bytes(r, req);
        d_->fill(a, writable, 0xee);
        unsigned head = d_->add_chain(q_[kCtrl], {{r, (uint32_t)req.size(), false}, {a, writable, true}});
        d_->kick(q_[kCtrl]);
        Answer ans;
        for (auto &u : d_->take_used(q_[kCtrl])) {
            EXPECT_EQ(u.id, head) << "an earlier request answered late";
            ans.answered = true;
            ans.len = u.len;
            ans.resp = d_->read_bytes(a, writable);
            ans.status = le32(ans.resp, 0);
        }
        return ans;
    }
    uint32_t status_of(const std::vector<uint8_t> &req) { return control(req).status; }

    // A tx or rx request for `stream`: `payload` bytes of data (tx) or
    // `room` device-writable bytes (rx). Returns the chain head.
    unsigned io(int queue, uint32_t stream, const std::vector<uint8_t> &payload, uint32_t room = 8)
    {
        std::vector<uint8_t> out = words({stream});
        out.insert(out.end(), payload.begin(), payload.end());
        uint64_t o = d_->alloc(out.size()), i = d_->alloc(room);
        d_->write_bytes(o, out);
        d_->fill(i, room, 0xee);
        status_addr_[queue][q_[queue].free_head] = i;
        return d_->add_chain(q_[queue], {{o, (uint32_t)out.size(), false}, {i, room, true}});
    }
    // The I/O status {status, latency} of a completed request.
    std::pair<uint32_t, uint32_t> io_status(int queue, const Driver::Used &u, size_t at = 0)
    {
        std::vector<uint8_t> b = d_->read_bytes(status_addr_[queue].at(u.id) + at, 8);
        return {le32(b, 0), le32(b, 4)};
    }

    std::unique_ptr<Driver> d_;
    Queue q_[4];
    std::map<unsigned, uint64_t> status_addr_[4];
};

struct CtrlCase {
    const char *name;
    std::vector<uint8_t> req;
    uint32_t writable;
    uint32_t status;
    uint32_t len;
};

// One engine answers the whole table in order.
TEST_F(VirtioSndYtest, ControlRequestsAreAnsweredAsTheTableSays)
{
    ASSERT_TRUE(boot());
    const CtrlCase cases[] = {
        {"info-all", words({0x100, 0, 2, 32}), 4 + 64, kOk, 4 + 64},
        {"info-past-end", words({0x100, 1, 2, 32}), 4 + 64, kBad, 4},
        {"info-empty-at-end", words({0x100, 2, 0, 32}), 4, kOk, 4},
        {"info-start-past-end", words({0x100, 3, 0, 32}), 4, kBad, 4},
        {"info-count-wraps", words({0x100, 1, 0xffffffff, 32}), 4, kBad, 4},
        {"info-room-for-one", words({0x100, 0, 2, 32}), 4 + 32, kBad, 4},
        // The room needed is what is written (32 bytes a record), whatever
        // record size the request names.
        {"info-huge-record-size", words({0x100, 0, 1, 0x40000000}), 4 + 32, kOk, 4 + 32},
        {"info-short", words({0x100, 0, 1}), 4, kBad, 4},
        {"params-ok", set_params(0, 1, 5, 6), 4, kOk, 4},
        {"params-0-channels", set_params(0, 0, 5, 7), 4, kNotSupp, 4},
        {"params-17-channels", set_params(0, 17, 5, 7), 4, kNotSupp, 4},
        {"params-format-0", set_params(0, 2, 0, 7), 4, kNotSupp, 4},
        {"params-format-40", set_params(0, 2, 40, 7), 4, kNotSupp, 4},
        {"params-rate-14", set_params(0, 2, 5, 14), 4, kNotSupp, 4},
        {"params-short", words({0x101, 0, 8192}), 4, kBad, 4},
        {"prepare-0", words({0x102, 0}), 4, kOk, 4},
        {"prepare-past-end", words({0x102, 7}), 4, kBad, 4},
        {"prepare-short", words({0x102}), 4, kBad, 4},
        {"start-past-end", words({0x104, 9}), 4, kBad, 4},
        {"start-short", words({0x104}), 4, kBad, 4},
        {"stop-1", words({0x105, 1}), 4, kOk, 4},
        {"release-short", words({0x103}), 4, kBad, 4},
        {"release-1", words({0x103, 1}), 4, kOk, 4},
        {"jack-info", words({1, 0, 1, 32}), 4, kNotSupp, 4},
        {"jack-remap", words({2, 0, 0}), 4, kNotSupp, 4},
        {"chmap-info", words({0x200, 0, 1, 32}), 4, kNotSupp, 4},
        {"unknown", words({0x300}), 4, kBad, 4},
    };
    for (const CtrlCase &c : cases) {
        Answer a = control(c.req, c.writable);
        ASSERT_TRUE(a.answered) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.len, c.len) << c.name;
    }
    // The stream records after PCM_INFO: stream 0 plays, stream 1 captures;
    // stream 0 shows the parameters prepared above (1 channel).
    Answer info = control(words({0x100, 0, 2, 32}), 4 + 64);
    ASSERT_EQ(info.status, kOk);
    struct {
        size_t at;
        uint32_t want;
    } fields[] = {{4 + 0, 0},           {4 + 8, 0x000E0078}, {4 + 16, 0x3FFF},
                  {4 + 24, 0x00010100},   // direction 0, min 1, max 1
                  {36 + 24, 0x00020101}}; // direction 1, min 1, max 2
    for (auto &f : fields) EXPECT_EQ(le32(info.resp, f.at), f.want) << "byte " << f.at;
    // A request shorter than its code gets no answer; the next one does.
    EXPECT_FALSE(control({0x00, 0x01, 0x00}).answered);
    EXPECT_EQ(status_of(words({0x102, 0})), kOk);
    // The device was never marked broken.
    EXPECT_EQ(d_->status() & virtio_test::kNeedsReset, 0);
}

TEST_F(VirtioSndYtest, ConfigurationSpaceHoldsJacksStreamsAndChannelMaps)
{
    ASSERT_TRUE(boot(",streams=3,jacks=1,chmaps=2"));
    EXPECT_EQ(d_->rd(4, d_->device_cfg(0)), 1u);
    EXPECT_EQ(d_->rd(4, d_->device_cfg(4)), 3u);
    EXPECT_EQ(d_->rd(4, d_->device_cfg(8)), 2u);
    EXPECT_EQ(d_->rd(4, d_->device_cfg(12)), 0u);
    // With three streams, 0 and 1 play and 2 captures.
    Answer info = control(words({0x100, 0, 3, 32}), 4 + 96);
    ASSERT_EQ(info.status, kOk);
    for (int i = 0; i < 3; i++) EXPECT_EQ(info.resp[4 + 32 * i + 24], i < 2 ? 0 : 1) << i;
    EXPECT_EQ(cfg_read(0x08) >> 16, 0x0401u) << "multimedia audio class";
    EXPECT_EQ(cfg_read(0x00), 0x1059u << 16 | 0x1af4u);
}

TEST_F(VirtioSndYtest, PlaysASquareWaveIntoTheWavFile)
{
    ASSERT_TRUE(boot());
    ASSERT_EQ(status_of(set_params(0, 2, 5, 7)), kOk);
    ASSERT_EQ(status_of(words({0x102, 0})), kOk);
    ASSERT_EQ(status_of(words({0x104, 0})), kOk);
    // 1 kHz at 48 kHz: 48 frames a period; 20 buffers of 20 ms.
    std::vector<uint8_t> period20 = square_s16(960, 48, 8000);
    std::vector<unsigned> heads;
    for (int i = 0; i < 20; i++) heads.push_back(io(kTx, 0, period20));
    d_->kick(q_[kTx]);
    step_ms(600);
    auto used = d_->take_used(q_[kTx]);
    ASSERT_EQ(used.size(), heads.size());
    for (size_t i = 0; i < used.size(); i++) {
        EXPECT_EQ(used[i].id, heads[i]) << "completed in order";
        EXPECT_EQ(used[i].len, 8u);
        auto st = io_status(kTx, used[i]);
        EXPECT_EQ(st.first, kOk);
        // The latency is what is still queued behind this buffer.
        EXPECT_LE(st.second, (19 - i) * period20.size()) << i;
    }
    EXPECT_EQ(io_status(kTx, used.back()).second, 0u);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.bits, 16u);
    // The tone: find where it starts, then 300 ms of it.
    size_t first = 0;
    while (first < w.frames() && w.sample(first) == 0) first++;
    ASSERT_LT(first + 14400, w.frames());
    EXPECT_NEAR(w.rising(first, first + 14400), 300, 2);
    EXPECT_NEAR(w.peak(first, first + 14400), 8000, 160);
}

TEST_F(VirtioSndYtest, MisdirectedOrOversizedIoIsRefusedAtOnce)
{
    ASSERT_TRUE(boot());
    struct {
        const char *name;
        int queue;
        uint32_t stream;
        size_t payload;
        uint32_t room;
    } cases[] = {
        {"tx-to-capture-stream", kTx, 1, 64, 8},
        {"tx-past-streams", kTx, 5, 64, 8},
        {"rx-from-playback-stream", kRx, 0, 0, 72},
        {"rx-without-status-room", kRx, 1, 0, 4},
    };
    for (auto &c : cases) {
        unsigned head = io(c.queue, c.stream, std::vector<uint8_t>(c.payload, 0x11), c.room);
        d_->kick(q_[c.queue]);
        auto used = d_->take_used(q_[c.queue]);
        ASSERT_EQ(used.size(), 1u) << c.name;
        EXPECT_EQ(used[0].id, head) << c.name;
        EXPECT_EQ(used[0].len, 8u) << c.name;
        if (c.room >= 8) {
            EXPECT_EQ(io_status(c.queue, used[0]), std::make_pair(kBad, 0u)) << c.name;
        }
    }
    // A playback request one byte above the bound: the descriptor spans
    // guest RAM, but nothing is copied.
    uint64_t big = d_->alloc((1u << 20) + 8);
    d_->write_bytes(big, words({0}));
    uint64_t st = d_->alloc(8);
    unsigned head = d_->add_chain(q_[kTx], {{big, (1u << 20) + 5, false}, {st, 8, true}});
    d_->kick(q_[kTx]);
    auto used = d_->take_used(q_[kTx]);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, head);
    EXPECT_EQ(le32(d_->read_bytes(st, 4), 0), kBad);
}

TEST_F(VirtioSndYtest, ReleaseReturnsHeldBuffersWithTheirLatency)
{
    ASSERT_TRUE(boot());
    // Not started: the voice takes nothing and the buffers wait.
    unsigned a = io(kTx, 0, std::vector<uint8_t>(4096, 1));
    unsigned b = io(kTx, 0, std::vector<uint8_t>(4096, 1));
    d_->kick(q_[kTx]);
    unsigned c = io(kRx, 1, {}, 8 + 2048);
    d_->kick(q_[kRx]);
    step_ms(100);
    EXPECT_TRUE(d_->take_used(q_[kTx]).empty());
    EXPECT_TRUE(d_->take_used(q_[kRx]).empty());
    ASSERT_EQ(status_of(words({0x103, 0})), kOk);
    auto used = d_->take_used(q_[kTx]);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].id, a);
    EXPECT_EQ(used[1].id, b);
    EXPECT_EQ(io_status(kTx, used[0]), std::make_pair(kOk, 4096u));
    EXPECT_EQ(io_status(kTx, used[1]), std::make_pair(kOk, 0u));
    // A capture buffer returned before anything was captured: its status
    // comes first, and the used length counts only the status.
    ASSERT_EQ(status_of(words({0x103, 1})), kOk);
    used = d_->take_used(q_[kRx]);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, c);
    EXPECT_EQ(used[0].len, 8u);
    EXPECT_EQ(io_status(kRx, used[0]), std::make_pair(kOk, 0u));
}

TEST_F(VirtioSndYtest, ADeviceResetDropsHeldBuffersUnanswered)
{
    ASSERT_TRUE(boot());
    io(kTx, 0, std::vector<uint8_t>(4096, 1));
    d_->kick(q_[kTx]);
    Queue old_tx = q_[kTx];
    // The guest resets and sets up new rings; the old buffer is never
    // pushed into them, and a release answers with nothing held.
    EXPECT_EQ(d_->init_modern(kVersion1), kVersion1);
    for (int i = 0; i < 4; i++) q_[i] = d_->setup_queue(i);
    d_->driver_ok();
    ASSERT_EQ(status_of(words({0x104, 0})), kOk);
    ASSERT_EQ(status_of(words({0x103, 0})), kOk);
    step_ms(50);
    EXPECT_TRUE(d_->take_used(q_[kTx]).empty());
    EXPECT_TRUE(d_->take_used(old_tx).empty());
}

TEST_F(VirtioSndYtest, RealizeRefusesOutOfRangeCounts)
{
    struct {
        const char *opts, *message;
    } cases[] = {
        {",streams=0", "Invalid number of streams: 0"},
        {",streams=11", "Invalid number of streams: 11"},
        {",jacks=9", "Invalid number of jacks: 9"},
        {",chmaps=19", "Invalid number of channel maps: 19"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-machine", "pc", "-accel", "ytest", "-vga", "none", "-nodefaults",
                                         "-audiodev", "none,id=a0", "-device",
                                         std::string("virtio-sound-pci,audiodev=a0") + c.opts};
        // The engine connects before it creates devices, then ends on the
        // refusal: read what it printed until it is gone.
        if (start(args)) {
            EXPECT_NE(end_engine(0), 0) << c.opts;
        }
        EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
        TearDown();
        errors_.clear();
        pid_ = -1;
        SetUp();
    }
}

// Held requests point into guest rings: a machine with the device is not
// migrated (nor saved).
TEST(VirtioSndEngine, MigrationIsRefused)
{
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "pc-i440fx-11.1", "-nodefaults", "-vga", "none", "-m", "64", "-S", "-audiodev", "none,id=a0",
         "-device", "virtio-sound-pci,audiodev=a0", "-ymp", "stdio"},
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"unix:/nowhere\"}}\n"
        "{\"execute\": \"quit\"}\n",
        &status);
    EXPECT_NE(out.find("State blocked by non-migratable device"), std::string::npos) << out;
    EXPECT_NE(out.find("virtio-sound-device"), std::string::npos) << out;
}

}  // namespace
