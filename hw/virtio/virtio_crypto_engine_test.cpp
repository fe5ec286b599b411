// virtio-crypto-pci over cryptodev-backend-builtin (no cipher in this
// build: sessions fail as the backend answers), through the test protocol
// on the i440FX board: control requests and their answers, data requests,
// malformed requests that break the device, realize errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;
constexpr uint8_t kErr = 1, kNotSupp = 3, kInvSess = 4;

void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    for (int i = 0; i < 4; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}

// A control header (72 bytes) followed by KEY_BYTES key bytes.
std::vector<uint8_t> ctrl(uint32_t opcode, std::initializer_list<std::pair<size_t, uint32_t>> fields,
                          size_t key_bytes = 0)
{
    std::vector<uint8_t> r(72 + key_bytes, 0x11);
    std::fill(r.begin(), r.begin() + 72, 0);
    put32(r, 0, opcode);
    for (auto [off, v] : fields) put32(r, off, v);
    return r;
}

class VirtioCryptoEngine : public VirtioEngineFixture {
protected:
    bool boot()
    {
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel",
                      "ytest", "-vga", "none", "-nodefaults", "-m", "128", "-object",
                      "cryptodev-backend-builtin,id=c0", "-device", "virtio-crypto-pci,addr=4,cryptodev=c0"});
    }
    void init(Driver &d)
    {
        d.map_bars();
        d.init_modern(kVersion1);
        dataq_ = d.setup_queue(0);
        ctrlq_ = d.setup_queue(1);
        d.driver_ok();
        out_ = d.alloc(4096, 16);
    }
    // Sends REQ on Q with a writable area of RESP_LEN bytes; returns the
    // used length (or ~0 when nothing came back).
    uint32_t send(Driver &d, Queue &q, const std::vector<uint8_t> &req, uint32_t resp_len)
    {
        uint64_t in = d.alloc(req.size(), 16);
        d.write_bytes(in, req);
        d.fill(out_, 4096, 0xee);
        d.add_chain(q, {{in, (uint32_t)req.size(), false}, {out_, resp_len, true}});
        d.kick(q);
        auto used = d.wait_used(q, 1);
        return used.size() == 1 ? used[0].len : ~0u;
    }
    Queue dataq_, ctrlq_;
    uint64_t out_ = 0;
};

TEST_F(VirtioCryptoEngine, ControlAndDataRequests)
{
    ASSERT_TRUE(boot()) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    init(d);
    EXPECT_EQ(d.rd(4, d.device_cfg(4)), 1u);  // one data queue
    uint32_t max_key = (uint32_t)d.rd(4, d.device_cfg(36));
    ASSERT_GT(max_key, 0u);
    ASSERT_LT(max_key, 1024u);

    // Session requests: the status is the u32 at 8 of a 16-byte answer.
    struct Case {
        const char *what;
        std::vector<uint8_t> req;
        uint8_t status;
    } cases[] = {
        {"cipher key one byte too long", ctrl(0x002, {{64, 1}, {16, 1}, {20, max_key + 1}}, max_key + 1), kErr},
        {"no cipher in this build", ctrl(0x002, {{64, 1}, {16, 1}, {20, 16}}, 16), kErr},
        {"cipher session of no operation", ctrl(0x002, {{64, 0}}), kNotSupp},
        {"chained session of an unknown hash mode", ctrl(0x002, {{64, 2}, {20, 3}, {28, 16}}, 16), kNotSupp},
        {"hash session", ctrl(0x102, {}), kNotSupp},
        {"asymmetric key of an unknown type", ctrl(0x404, {{16, 1}, {20, 3}}), kNotSupp},
        {"asymmetric session other than RSA", ctrl(0x404, {{16, 2}, {20, 1}, {24, 8}}, 8), kErr},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(send(d, ctrlq_, c.req, 16), 16u) << c.what;
        EXPECT_EQ(d.rd(4, out_ + 8), c.status) << c.what;
    }
    // A close the backend refuses: one status byte, ERR.
    std::vector<uint8_t> destroy = ctrl(0x003, {{16, 5}});
    ASSERT_EQ(send(d, ctrlq_, destroy, 1), 1u);
    EXPECT_EQ(d.rd(1, out_), kErr);

    // Data: the status is the last writable byte; the used length is the
    // whole writable area.
    std::vector<uint8_t> notsupp(72, 0);
    put32(notsupp, 0, 0x100);
    ASSERT_EQ(send(d, dataq_, notsupp, 33), 33u);
    EXPECT_EQ(d.rd(1, out_ + 32), kNotSupp);
    std::vector<uint8_t> encrypt(72 + 16, 0);
    put32(encrypt, 0, 0x000);
    put32(encrypt, 28, 16);  // source
    put32(encrypt, 32, 16);  // destination
    put32(encrypt, 64, 1);   // cipher
    ASSERT_EQ(send(d, dataq_, encrypt, 17), 17u);
    EXPECT_EQ(d.rd(1, out_ + 16), kInvSess);
    EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);
}

// Malformed requests break the device, each on a fresh engine.
TEST_F(VirtioCryptoEngine, MalformedRequestsBreakTheDevice)
{
    std::vector<uint8_t> uneven(72 + 16, 0);
    put32(uneven, 28, 16);
    put32(uneven, 32, 32);
    put32(uneven, 64, 1);
    struct Case {
        bool data;
        std::vector<uint8_t> req;
        const char *message;
    } cases[] = {
        {true, uneven, "sym request src len is different from dst len"},
        {false, ctrl(0x002, {{64, 1}, {20, 16}}, 8), "virtio-crypto cipher key incorrect"},
        {false, std::vector<uint8_t>(40, 0), "virtio-crypto request ctrl_hdr too short"},
        {true, std::vector<uint8_t>(40, 0), "virtio-crypto request outhdr too short"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(boot()) << errors_;
        Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
        init(d);
        uint64_t in = d.alloc(c.req.size(), 16);
        d.write_bytes(in, c.req);
        Queue &q = c.data ? dataq_ : ctrlq_;
        d.add_chain(q, {{in, (uint32_t)c.req.size(), false}, {out_, 64, true}});
        d.kick(q);
        EXPECT_TRUE(d.wait_status(virtio_test::kNeedsReset)) << c.message;
        std::string out = stop_engine();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
        restart();
    }
}

TEST_F(VirtioCryptoEngine, RealizeErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-device", "virtio-crypto-pci"}, "'cryptodev' parameter expects a valid object"},
        {{"-object", "cryptodev-backend-builtin,id=c0", "-device", "virtio-crypto-pci,cryptodev=c0", "-device",
          "virtio-crypto-pci,cryptodev=c0"},
         "can't use already used cryptodev backend: c0"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1", "-accel", "ytest", "-vga", "none",
                                         "-nodefaults"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        std::string out = wait_engine_exit();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
        restart();
    }
}

}  // namespace
