// "i2c-mctp-cxl" in process: the test is the fabric manager on the I2C
// bus. It writes packets to the endpoint as a bus master and takes the
// answer at its own address as a target that acknowledges every byte, the
// way an MCTP requester on a management bus does. (The board's SMBus
// controller cannot be a target, so the engine tests only see what the
// commands do.) A "cxl-type3" with dynamic capacity on a PCI Express root
// bus is the endpoint's device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl_type3.h"
#include "hw/i2c/i2c.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_test_support.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "yom/object-interfaces.h"

namespace {

constexpr uint8_t kEndpoint = 0x4D, kRequester = 0x10;
constexpr uint64_t MiB = 1ull << 20;

// The requester's side of the bus: every packet written to it, each
// acknowledged byte by byte.
struct Requester {
    I2cSlave parent_obj;
};
std::vector<std::vector<uint8_t>> received;
I2cBus *the_bus;

int requester_event(I2cSlave *, enum I2cEvent e)
{
    if (e == I2C_START_SEND_ASYNC) {
        received.emplace_back();
        i2c_ack(the_bus);
    }
    return 0;
}

void requester_send_async(I2cSlave *, uint8_t d)
{
    received.back().push_back(d);
    i2c_ack(the_bus);
}

void requester_class_init(ObjectClass *klass, void *)
{
    I2C_SLAVE_CLASS(klass)->event = requester_event;
    I2C_SLAVE_CLASS(klass)->send_async = requester_send_async;
}

const TypeDescriptor requester_info = {
    .name = "test-mctp-requester",
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(Requester),
    .class_init = requester_class_init,
};

// A target that takes bytes only as a master sends them at once (as an
// EEPROM does), so it cannot acknowledge one at a time.
int plain_send(I2cSlave *, uint8_t) { return 0; }
void plain_class_init(ObjectClass *klass, void *) { I2C_SLAVE_CLASS(klass)->send = plain_send; }
const TypeDescriptor plain_info = {
    .name = "test-mctp-plain-target",
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(I2cSlave),
    .class_init = plain_class_init,
};

// A bare device that owns the bus.
const TypeDescriptor owner_info = {
    .name = "test-mctp-bus-owner",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

uint8_t pec(const std::vector<uint8_t> &b, uint8_t first)
{
    uint8_t crc = 0;
    auto step = [&](uint8_t v) {
        crc ^= v;
        for (int i = 0; i < 8; i++) crc = (uint8_t)(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
    };
    step(first);
    for (uint8_t v : b) step(v);
    return crc;
}

uint64_t le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)b.at(at + i) << (8 * i);
    return v;
}

void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// What came back: the message type, the command header fields and the
// payload; count of packets and whether every one was well formed.
struct Answer {
    int packets = 0;
    bool framed = true;
    uint8_t type = 0, category = 0xFF, tag = 0;
    uint16_t opcode = 0, rc = 0xFFFF;
    size_t length = 0;
    std::vector<uint8_t> payload;
};

class I2cMctpCxl : public ::testing::Test {
protected:
    pcitest::Env env{"t-pcie-host"};
    DeviceState *bridge = nullptr, *endpoint = nullptr;
    PCIDevice *ct3 = nullptr;
    I2cBus *bus = nullptr;

    void SetUp() override
    {
        static bool registered;
        if (!registered) {
            yavo_init_main_loop(&error_abort);
            type_register_static(&requester_info);
            type_register_static(&owner_info);
            type_register_static(&plain_info);
            registered = true;
        }
        msi_nonbroken = true;  // the board's interrupt controller would say so
        Error *err = nullptr;
        ASSERT_TRUE(user_creatable_add_from_str("memory-backend-ram,id=mctp-dc,size=512M", &err))
            << error_get_pretty(err);
        Object *mem = object_resolve_path("/objects/mctp-dc", nullptr);
        ct3 = pci_new(-1, TYPE_CXL_TYPE3);
        object_property_set_link(OBJECT(ct3), "volatile-dc-memdev", mem, &error_abort);
        ydev_prop_set_uint8(DEVICE(ct3), "num-dc-regions", 2);
        ydev_prop_set_uint64(DEVICE(ct3), "sn", 0x4242);
        std::string why;
        ASSERT_NE(pcitest::Env::realize(ct3, env.bus, &why), nullptr) << why;
        device_cold_reset(DEVICE(ct3));

        bridge = ydev_new("test-mctp-bus-owner");
        bus = the_bus = i2c_init_bus(bridge, "i2c");
        endpoint = DEVICE(i2c_slave_new("i2c-mctp-cxl", kEndpoint));
        object_property_set_link(OBJECT(endpoint), "target", OBJECT(ct3), &error_abort);
        ASSERT_TRUE(i2c_slave_realize_and_unref(I2C_SLAVE(endpoint), bus, &error_abort));
        i2c_slave_create_simple(bus, "test-mctp-requester", kRequester);
        received.clear();
    }
    void TearDown() override
    {
        object_unparent(OBJECT(bridge));
        object_unparent(OBJECT(ct3));
        object_unparent(object_resolve_path("/objects/mctp-dc", nullptr));
        msi_nonbroken = false;
    }

    void run_bottom_halves()
    {
        while (aio_poll(yavo_get_aio_context(), false)) {
        }
    }

    // One packet as the requester writes it: command code, byte count,
    // BODY (its source address and header first), PEC unless not.
    void write_packet(const std::vector<uint8_t> &body, bool with_pec = true, int count = -1)
    {
        std::vector<uint8_t> p = {0x0F, (uint8_t)(count < 0 ? body.size() : (size_t)count)};
        p.insert(p.end(), body.begin(), body.end());
        if (with_pec) p.push_back(pec(p, kEndpoint << 1));
        ASSERT_EQ(i2c_start_send(bus, kEndpoint), 0);
        for (uint8_t b : p) i2c_send(bus, b);
        i2c_end_transfer(bus);
    }
    // MSG (message type first) in packets of CHUNK body bytes with tag 3.
    void write_message(const std::vector<uint8_t> &msg, size_t chunk = 64, uint8_t dst_eid = 0,
                       uint8_t src_eid = 8)
    {
        for (size_t off = 0, i = 0; off < msg.size(); off += chunk, i++) {
            size_t n = std::min(chunk, msg.size() - off);
            uint8_t flags = (uint8_t)((i & 3) << 4 | 0x08 | 3);
            if (off == 0) flags |= 0x80;
            if (off + n == msg.size()) flags |= 0x40;
            std::vector<uint8_t> b = {kRequester << 1 | 1, 1, dst_eid, src_eid, flags};
            b.insert(b.end(), msg.begin() + off, msg.begin() + off + n);
            write_packet(b);
        }
    }
    static std::vector<uint8_t> request(uint16_t opcode, const std::vector<uint8_t> &payload = {},
                                        uint8_t type = 0x07, int64_t len = -1)
    {
        std::vector<uint8_t> m = {type, 0, 0x5A, 0, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
        put(m, 6, len < 0 ? payload.size() : (uint64_t)len, 3);
        m.resize(13);
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    }
    // The packets written to the requester since the last call, checked
    // and put together.
    Answer answer(uint8_t dst_eid = 8, uint8_t src_eid = 0)
    {
        run_bottom_halves();
        Answer a;
        std::vector<uint8_t> msg;
        for (size_t i = 0; i < received.size(); i++) {
            const std::vector<uint8_t> &p = received[i];
            a.packets++;
            bool ok = p.size() >= 8 && p[0] == 0x0F && p[1] == p.size() - 3 && p[2] == (kEndpoint << 1 | 1) &&
                      p[3] == 1 && p[4] == dst_eid && p[5] == src_eid && (p[6] & 0x0F) == 3 &&
                      ((p[6] >> 4) & 3) == (i & 3) && !!(p[6] & 0x80) == (i == 0) &&
                      !!(p[6] & 0x40) == (i + 1 == received.size()) && p.size() - 8 <= 64 &&
                      pec(std::vector<uint8_t>(p.begin(), p.end() - 1), kRequester << 1) == p.back();
            a.framed = a.framed && ok;
            msg.insert(msg.end(), p.begin() + 7, p.end() - 1);
        }
        received.clear();
        if (msg.size() < 13) return a;
        a.type = msg[0];
        a.category = msg[1] & 0x0F;
        a.tag = msg[2];
        a.opcode = (uint16_t)le(msg, 4, 2);
        a.length = le(msg, 6, 3);
        a.rc = (uint16_t)le(msg, 9, 2);
        a.payload.assign(msg.begin() + 13, msg.end());
        return a;
    }
    Answer ask(uint16_t opcode, const std::vector<uint8_t> &payload = {})
    {
        write_message(request(opcode, payload));
        return answer();
    }
};

TEST_F(I2cMctpCxl, CommandsAndAnswers)
{
    Answer a = ask(0x0001);
    ASSERT_EQ(a.packets, 1);
    EXPECT_TRUE(a.framed);
    EXPECT_EQ(a.type, 0x07);
    EXPECT_EQ(a.category, 1) << "a response";
    EXPECT_EQ(a.tag, 0x5A);
    EXPECT_EQ(a.opcode, 0x0001);
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.payload.size(), 18u);
    EXPECT_EQ(a.length, 18u);
    EXPECT_EQ(le(a.payload, 0, 4), 0x0D938086u);
    EXPECT_EQ(le(a.payload, 8, 8), 0x4242u);
    EXPECT_EQ(a.payload[16], 9u) << "512-byte messages";
    EXPECT_EQ(a.payload[17], 3u) << "a type-3 device";

    // The component command interface's message type is answered the same.
    write_message(request(0x0003, {}, 0x08));
    a = answer();
    EXPECT_EQ(a.type, 0x08);
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{9}));

    // Answers of several packets: the command effects log (13 opcodes with
    // dynamic capacity, 52 bytes) and the region configuration.
    std::vector<uint8_t> get_log(16);
    const uint8_t cel[16] = {0x0d, 0xa9, 0xc0, 0xb5, 0xbf, 0x41, 0x4b, 0x78,
                             0x8f, 0x79, 0x96, 0xb1, 0x62, 0x3b, 0x3f, 0x17};
    std::copy(cel, cel + 16, get_log.begin());
    put(get_log, 16, 0, 4);
    put(get_log, 20, 52, 4);
    a = ask(0x0401, get_log);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.packets, 2);
    EXPECT_TRUE(a.framed);
    ASSERT_EQ(a.payload.size(), 52u);
    EXPECT_EQ(le(a.payload, 0, 2), 0x0001u);
    EXPECT_EQ(le(a.payload, 48, 2), 0x5605u);
    a = ask(0x5601, {0, 0, 8, 0});
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.payload.size(), 20u + 80);
    EXPECT_EQ(le(a.payload, 4, 8), 0u);
    EXPECT_EQ(le(a.payload, 4 + 40, 8), 256 * MiB);

    // The fabric manager offers capacity; the host's event log has it.
    std::vector<uint8_t> add = {0, 0, 2, 0};
    put(add, 28, 1, 4);
    put(add, 32, 4 * MiB, 8);
    put(add, 40, 2 * MiB, 8);
    add.resize(72);
    a = ask(0x5604, add);
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.payload.empty());
    CXLType3Dev *d = CXL_TYPE3(ct3);
    ASSERT_NE(d->dc.groups, nullptr) << "offered";
    EXPECT_EQ(d->dc.groups->next, nullptr);
    EXPECT_EQ(d->dc.nr_extents_accepted, 0u) << "not accepted yet";
    EXPECT_EQ(ask(0x5604, add).rc, 0x1E) << "offered already";

    // Commands of other interfaces, refused values, a message limit.
    EXPECT_EQ(ask(0x4000).rc, 3);
    EXPECT_EQ(ask(0x0004, {11}).rc, 2);
    a = ask(0x0004, {10});
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{10}));
    EXPECT_EQ(ask(0x0003).payload, (std::vector<uint8_t>{10}));
    // A tunnel on to the logical device.
    std::vector<uint8_t> t = {0, 0, 12, 0, 0, 0x33, 0, 0x01, 0x00};
    t.resize(16);
    a = ask(0x5300, t);
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.payload.size(), 16u + 18);
    EXPECT_EQ(a.payload[5], 0x33u);
    EXPECT_EQ(a.payload[16 + 17], 3u);
}

TEST_F(I2cMctpCxl, EndpointIdsComeBackSwapped)
{
    write_message(request(0x0003), 64, 0x1D, 0x77);
    Answer a = answer(0x77, 0x1D);
    EXPECT_TRUE(a.framed);
    EXPECT_EQ(a.rc, 0);
}

// Input that is not a well-formed request: a status in the answer where
// the command header can be read, no answer where the transport framing
// fails; the device is unchanged and the next request is answered.
TEST_F(I2cMctpCxl, HostileInput)
{
    std::vector<uint8_t> add = {0, 0, 2, 0};
    put(add, 28, 1, 4);
    put(add, 32, 4 * MiB, 8);
    put(add, 40, 2 * MiB, 8);
    add.resize(72);
    const struct {
        const char *name;
        std::vector<uint8_t> msg;
        uint16_t rc;
    } statuses[] = {
        {"length past the payload", request(0x5604, add, 0x07, 72 + 40), 0x16},
        {"length short of the payload", request(0x5604, add, 0x07, 40), 0x16},
        {"length past any buffer", request(0x5604, add, 0x07, 0x1FFFFF), 0x16},
        {"longer than the interface takes", request(0x5604, std::vector<uint8_t>(600, 0)), 0x16},
        {"longer than any mailbox", request(0x5604, std::vector<uint8_t>(3000, 0xEE)), 0x16},
        {"a response", [&] { auto m = request(0x5604, add); m[1] = 1; return m; }(), 2},
        {"count past the extents", [&] { auto m = request(0x5604, add); m[13 + 28] = 2; return m; }(), 0x16},
        {"unknown opcode", request(0x7777), 3},
    };
    for (const auto &c : statuses) {
        SCOPED_TRACE(c.name);
        write_message(c.msg);
        Answer a = answer();
        EXPECT_TRUE(a.framed);
        EXPECT_EQ(a.category, 1);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_TRUE(a.payload.empty());
        EXPECT_EQ(CXL_TYPE3(ct3)->dc.groups, nullptr) << "nothing offered";
    }

    std::vector<uint8_t> good = {kRequester << 1 | 1, 1, 0, 8, 0xCB};
    auto with = [&](std::initializer_list<uint8_t> msg) {
        auto b = good;
        b.insert(b.end(), msg);
        return b;
    };
    const auto identify = request(0x0001);
    auto body = [&](uint8_t flags) {
        auto b = good;
        b[4] = flags;
        b.insert(b.end(), identify.begin(), identify.end());
        return b;
    };
    // A message in two packets, the second with FLAGS from SRC_EID.
    auto two_packets = [&](uint8_t flags, uint8_t src_eid) {
        auto m = request(0x0004, {9});
        write_packet({kRequester << 1 | 1, 1, 0, 8, 0x8B, m[0], m[1], m[2], m[3], m[4]});
        std::vector<uint8_t> rest = {kRequester << 1 | 1, 1, 0, src_eid, flags};
        rest.insert(rest.end(), m.begin() + 5, m.end());
        write_packet(rest);
    };
    const struct {
        const char *name;
        std::function<void()> send;
    } dropped[] = {
        {"PEC wrong",
         [&] {
             std::vector<uint8_t> p = {0x0F, (uint8_t)body(0xCB).size()};
             auto b = body(0xCB);
             p.insert(p.end(), b.begin(), b.end());
             p.push_back(pec(p, kEndpoint << 1) ^ 1);
             ASSERT_EQ(i2c_start_send(bus, kEndpoint), 0);
             for (uint8_t v : p) i2c_send(bus, v);
             i2c_end_transfer(bus);
         }},
        {"count past the bytes", [&] { write_packet(body(0xCB), false, 40); }},
        {"count short of the bytes", [&] { write_packet(body(0xCB), false, 10); }},
        {"count below a header", [&] { write_packet({kRequester << 1 | 1, 1, 0}, false); }},
        {"header version 0", [&] { auto b = body(0xCB); b[1] = 0; write_packet(b); }},
        {"source address bit 0 clear", [&] { auto b = body(0xCB); b[0] = kRequester << 1; write_packet(b); }},
        {"from the endpoint's own address", [&] { auto b = body(0xCB); b[0] = kEndpoint << 1 | 1; write_packet(b); }},
        {"not a request", [&] { write_packet(body(0xC3)); }},
        {"no start of message", [&] { write_packet(body(0x4B)); }},
        {"start without a body", [&] { write_packet(good); }},
        {"integrity check asked", [&] { auto b = body(0xCB); b[5] |= 0x80; write_packet(b); }},
        {"MCTP control message", [&] { write_packet(with({0x00, 0x80, 0x02})); }},
        {"header cut short", [&] { write_packet(with({0x07, 0, 1, 0, 1, 0})); }},
        {"another command code",
         [&] {
             ASSERT_EQ(i2c_start_send(bus, kEndpoint), 0);
             for (uint8_t v : body(0xCB)) i2c_send(bus, v);
             i2c_end_transfer(bus);
         }},
        {"packet past 258 bytes",
         [&] {
             ASSERT_EQ(i2c_start_send(bus, kEndpoint), 0);
             int refused = 0;
             for (int i = 0; i < 300; i++) refused += i2c_send(bus, (uint8_t)i) != 0;
             EXPECT_EQ(refused, 300 - 258);
             i2c_end_transfer(bus);
         }},
        {"out of sequence", [&] { two_packets(0x6B, 8); }},
        {"tag changed", [&] { two_packets(0x5A, 8); }},
        {"other source endpoint midway", [&] { two_packets(0x5B, 9); }},
        {"a read",
         [&] {
             EXPECT_NE(i2c_start_recv(bus, kEndpoint), 0);
             i2c_end_transfer(bus);
         }},
    };
    for (const auto &c : dropped) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_EQ(answer().packets, 0);
        EXPECT_FALSE(i2c_bus_busy(bus));
    }
    // The limit was never changed, and requests are answered again.
    EXPECT_EQ(ask(0x0003).payload, (std::vector<uint8_t>{9}));
}

// An answer for an address nobody holds, or a target that cannot take
// bytes one by one, is dropped and the bus is free again.
TEST_F(I2cMctpCxl, AnswersNobodyTakes)
{
    for (uint8_t src : {0x33, 0x50}) {
        SCOPED_TRACE(src);
        if (src == 0x50) i2c_slave_create_simple(bus, "test-mctp-plain-target", 0x50);
        auto m = request(0x0001);
        std::vector<uint8_t> b = {(uint8_t)(src << 1 | 1), 1, 0, 8, 0xCB};
        b.insert(b.end(), m.begin(), m.end());
        write_packet(b);
        run_bottom_halves();
        EXPECT_FALSE(i2c_bus_busy(bus));
        EXPECT_EQ(bus->bh, nullptr);
        EXPECT_EQ(ask(0x0003).payload, (std::vector<uint8_t>{9}));
    }
}

}  // namespace
