// The u2f-key base with a key model of the test's own: the HID identity
// and report descriptor, 64-byte OUT reports reaching the model (others
// ignored), the model's packets queued for interrupt-IN polls up to 32,
// idle requests, stalls, a reset that empties the queue and a model whose
// realize fails.
#include <gtest/gtest.h>

#include <vector>

#include "hw/usb/u2f.h"
#include "hw/usb/usb_test_port.h"

namespace {

// Drives a key model through the base's two directions without a controller. An OUT packet sent by
// a test reaches t_key_recv, which records it in g_received and hands an altered copy to
// u2f_send_to_guest; a later poll() takes that copy from the queue. Tests can also call
// u2f_send_to_guest themselves to fill the queue without any OUT traffic. A second model exists
// only to fail in realize.
#define TYPE_T_U2F_KEY "t-u2f-key"
#define TYPE_T_U2F_BROKEN "t-u2f-broken"

using Bytes = std::vector<uint8_t>;

// Global because the receive callback is given the key and not the fixture; SetUp clears it, so
// reports from an earlier test do not count.
std::vector<Bytes> g_received;

// Echoes every report with its first byte inverted.
void t_key_recv(U2FKeyState *key, const uint8_t packet[U2FHID_PACKET_SIZE])
{
    g_received.emplace_back(packet, packet + U2FHID_PACKET_SIZE);
    uint8_t answer[U2FHID_PACKET_SIZE];
    memcpy(answer, packet, sizeof(answer));
    answer[0] ^= 0xff;
    // The answer is queued before the OUT packet returns, so the very next poll can expect it.
    u2f_send_to_guest(key, answer);
}

void t_key_class_init(ObjectClass *oc, void *)
{
    U2F_KEY_CLASS(oc)->recv_from_guest = t_key_recv;
}

void t_broken_realize(U2FKeyState *, Error **errp)
{
    error_setg(errp, "no key here");
}

void t_broken_class_init(ObjectClass *oc, void *)
{
    U2F_KEY_CLASS(oc)->realize = t_broken_realize;
}

const TypeDescriptor t_key_types[] = {
    {.name = TYPE_T_U2F_KEY, .parent = TYPE_U2F_KEY, .class_init = t_key_class_init},
    {.name = TYPE_T_U2F_BROKEN, .parent = TYPE_U2F_KEY, .class_init = t_broken_class_init},
};
DEFINE_TYPES(t_key_types)

Bytes report(uint8_t tag)
{
    // Byte i is tag + i modulo 256, so report(1) runs from 1 to 64. Different tags differ in every
    // byte, which makes a lost or reordered report visible.
    Bytes r(U2FHID_PACKET_SIZE);
    for (size_t i = 0; i < r.size(); i++) r[i] = (uint8_t)(tag + i);
    return r;
}

// Holds the big lock from SetUp to TearDown, as test_usb_bus() requires, and gives each test a
// fresh key.
class U2fKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bql_lock();
        test_usb_bus();
        dev = test_usb_device_new(TYPE_T_U2F_KEY, &error_abort);
        ASSERT_NE(dev, nullptr);
        key = U2F_KEY(dev);
        g_received.clear();
    }
    void TearDown() override
    {
        // The bus outlives the tests and has just two ports, so each test's key is removed, still
        // under the lock.
        object_unparent(OBJECT(dev));
        bql_unlock();
    }
    TestUsbResult poll() { return test_usb_packet(dev, USB_TOKEN_IN, 1, 64); }

    USBDevice *dev = nullptr;
    U2FKeyState *key = nullptr;
};

TEST_F(U2fKeyTest, HidIdentityAndRequests)
{
    TestUsbResult r = test_usb_control(dev, 0x80, 6, 0x0100, 0, 18);
    ASSERT_EQ(r.data.size(), 18u);
    // Descriptor fields are little-endian: bytes 0xf4, 0x46 read as 0x46f4.
    EXPECT_EQ(r.data[8] | r.data[9] << 8, 0x46f4);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, 0x0005);
    r = test_usb_control(dev, 0x80, 6, 0x0200, 0, 255);
    // configuration, interface, HID descriptor, two endpoints.
    ASSERT_EQ(r.data.size(), 9u + 9 + 9 + 7 + 7);
    // Offset 9 skips the configuration descriptor; byte 5 of the interface descriptor is its
    // class, 3 for HID.
    EXPECT_EQ(r.data[9 + 5], 3);
    // The HID descriptor starts at 9 + 9 = 18. Its last two bytes, 0x22 0x00, give a report
    // descriptor length of 34, the size the first case below expects.
    EXPECT_EQ((Bytes{r.data.begin() + 18, r.data.begin() + 27}),
              (Bytes{0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00}));

    struct Case {
        const char *what;
        uint8_t type, request;
        uint16_t value, length;
        int status;
        size_t answer;
    } const cases[] = {
        {"report descriptor, 64 asked", 0x81, 6, 0x2200, 64, USB_RET_SUCCESS, 34},
        {"report descriptor, 8 asked", 0x81, 6, 0x2200, 8, USB_RET_SUCCESS, 8},
        {"physical descriptor", 0x81, 6, 0x2300, 64, USB_RET_STALL, 0},
        {"set idle", 0x21, 0x0a, 0x1200, 0, USB_RET_SUCCESS, 0},
        {"get idle", 0xa1, 0x02, 0, 1, USB_RET_SUCCESS, 1},
        {"get report", 0xa1, 0x01, 0, 64, USB_RET_STALL, 0},
        {"set protocol", 0x21, 0x0b, 0, 0, USB_RET_STALL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r = test_usb_control(dev, c.type, c.request, c.value, 0, c.length);
        EXPECT_EQ(r.status, c.status);
        if (c.status == USB_RET_SUCCESS && (c.type & 0x80)) {
            EXPECT_EQ(r.data.size(), c.answer);
        }
    }
    EXPECT_EQ(test_usb_control(dev, 0x81, 6, 0x2200, 0, 64).data[0], 0x06);
    // Relies on the "set idle" case above: value 0x1200 carries the duration 0x12 in its high
    // byte.
    EXPECT_EQ(test_usb_control(dev, 0xa1, 0x02, 0, 0, 1).data, Bytes{0x12});
}

TEST_F(U2fKeyTest, ReportsBothWays)
{
    EXPECT_EQ(poll().status, USB_RET_NAK);
    // Only whole 64-byte reports reach the model.
    for (size_t len : {63, 65, 0, 1}) {
        SCOPED_TRACE(len);
        // Wrong sizes still complete with success; only the empty g_received shows that they were
        // dropped.
        EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_OUT, 1, 0, Bytes(len, 0xaa)).status, USB_RET_SUCCESS);
    }
    EXPECT_TRUE(g_received.empty());
    ASSERT_EQ(test_usb_packet(dev, USB_TOKEN_OUT, 1, 0, report(1)).status, USB_RET_SUCCESS);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0], report(1));
    TestUsbResult r = poll();
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    Bytes want = report(1);
    want[0] ^= 0xff;
    EXPECT_EQ(r.data, want);
    EXPECT_EQ(poll().status, USB_RET_NAK);
    // Other endpoints stall.
    EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_IN, 2, 64).status, USB_RET_STALL);
    EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_OUT, 2, 0, report(0)).status, USB_RET_STALL);
}

TEST_F(U2fKeyTest, QueueHoldsThirtyTwoReports)
{
    // Tags 0 to 32 make one report too many. The polls then return 0 to 31, so the newest report
    // is dropped and the oldest is kept.
    for (int i = 0; i < 33; i++) {
        u2f_send_to_guest(key, report((uint8_t)i).data());
    }
    for (int i = 0; i < 32; i++) {
        TestUsbResult r = poll();
        ASSERT_EQ(r.status, USB_RET_SUCCESS);
        EXPECT_EQ(r.data, report((uint8_t)i)) << i;
    }
    EXPECT_EQ(poll().status, USB_RET_NAK);
    // The queue wraps, and a reset empties it.
    for (int i = 0; i < 40; i++) {
        // Queuing and polling one at a time never fills the queue, yet 40 rounds exceed its 32
        // places.
        u2f_send_to_guest(key, report((uint8_t)(100 + i)).data());
        EXPECT_EQ(poll().data, report((uint8_t)(100 + i)));
    }
    u2f_send_to_guest(key, report(7).data());
    usb_device_reset(dev);
    EXPECT_EQ(poll().status, USB_RET_NAK);
}

// Does without the fixture, whose SetUp would make a working key, and so takes the lock itself.
TEST(U2fKey, ModelRealizeErrorFailsTheKey)
{
    bql_lock();
    test_usb_bus();
    Error *err = nullptr;
    EXPECT_EQ(test_usb_device_new(TYPE_T_U2F_BROKEN, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "no key here");
    error_free(err);
    // The base cannot be made by itself.
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_U2F_KEY)));
    bql_unlock();
}

}  // namespace
