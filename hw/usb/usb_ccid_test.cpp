// usb-ccid with a card model of the test's own on its card bus: the empty
// slot, card insertion on the interrupt endpoint, power-on with the ATR and
// its protocol, APDUs answered by the card, answers split into 64-byte
// packets, the bounded answer and command queues, and malformed messages
// that stall without disturbing the next one; the saved state keeps a
// half-read answer, queued answers and the order of waiting commands, and
// refuses positions past the reader's buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/usb/ccid.h"
#include "hw/usb/usb_test_port.h"
#include "migration/vmstate_test_util.h"

namespace {

#define TYPE_T_CCID_CARD "t-ccid-card"

using Bytes = std::vector<uint8_t>;

// T0 0x81: TD1 follows at once; TD1 0x81: protocol T=1.
const uint8_t kAtr[] = {0x3b, 0x81, 0x81, 0x31, 0xfe, 0x45};

struct TCard {
    CCIDCardState base;
    bool deferred;  // keep the guest's APDUs unanswered
    std::vector<Bytes> *apdus;
};

std::vector<Bytes> g_apdus;

const uint8_t *t_card_get_atr(CCIDCardState *, uint32_t *len)
{
    *len = sizeof(kAtr);
    return kAtr;
}

// Answers an APDU with its bytes followed by 90 00.
void t_card_apdu(CCIDCardState *card, const uint8_t *apdu, uint32_t len)
{
    TCard *t = reinterpret_cast<TCard *>(card);
    g_apdus.emplace_back(apdu, apdu + len);
    if (t->deferred) {
        return;
    }
    Bytes answer(apdu, apdu + len);
    answer.push_back(0x90);
    answer.push_back(0x00);
    ccid_card_send_apdu_to_guest(card, answer.data(), (uint32_t)answer.size());
}

void t_card_realize(CCIDCardState *card, Error **)
{
    ccid_card_card_inserted(card);
}

void t_card_class_init(ObjectClass *oc, void *)
{
    CCIDCardClass *cc = CCID_CARD_CLASS(oc);
    cc->get_atr = t_card_get_atr;
    cc->apdu_from_guest = t_card_apdu;
    cc->realize = t_card_realize;
}

const TypeDescriptor t_card_types[] = {
    {.name = TYPE_T_CCID_CARD,
     .parent = TYPE_CCID_CARD,
     .instance_size = sizeof(TCard),
     .class_init = t_card_class_init},
};
DEFINE_TYPES(t_card_types)

Bytes msg(uint8_t type, uint8_t seq, Bytes data = {}, uint8_t b7 = 0)
{
    uint32_t n = (uint32_t)data.size();
    Bytes m = {type, (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24), 0, seq, b7, 0, 0};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

class CcidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bql_lock();
        test_usb_bus();
        dev = test_usb_device_new(TYPE_USB_CCID_DEV, &error_abort);
        ASSERT_NE(dev, nullptr);
        g_apdus.clear();
    }
    void TearDown() override
    {
        if (card) {
            object_unparent(OBJECT(card));
        }
        object_unparent(OBJECT(dev));
        bql_unlock();
    }

    BusState *card_bus() { return dev->ydev.child_bus; }

    TCard *plug_card(bool deferred = false)
    {
        DeviceState *d = ydev_new(TYPE_T_CCID_CARD);
        reinterpret_cast<TCard *>(d)->deferred = deferred;
        EXPECT_TRUE(ydev_realize_and_unref(d, card_bus(), &error_abort));
        card = d;
        return reinterpret_cast<TCard *>(d);
    }

    // Sends M in 64-byte packets: the status of the last.
    int send(const Bytes &m)
    {
        size_t off = 0;
        int status = USB_RET_SUCCESS;
        do {
            size_t n = m.size() - off < 64 ? m.size() - off : 64;
            status = test_usb_packet(dev, USB_TOKEN_OUT, 3, 0, Bytes(m.begin() + off, m.begin() + off + n)).status;
            off += n;
        } while (off < m.size() && status == USB_RET_SUCCESS);
        return status;
    }

    TestUsbResult bulk_in() { return test_usb_packet(dev, USB_TOKEN_IN, 2, 64); }

    // Reads one answer: packets until a short one (null when none).
    Bytes answer()
    {
        Bytes out;
        for (;;) {
            TestUsbResult r = bulk_in();
            if (r.status != USB_RET_SUCCESS) {
                EXPECT_TRUE(out.empty()) << "answer cut off";
                return out;
            }
            out.insert(out.end(), r.data.begin(), r.data.end());
            if (r.data.size() < 64) {
                return out;
            }
        }
    }

    USBDevice *dev = nullptr;
    DeviceState *card = nullptr;
};

TEST_F(CcidTest, DescriptorsOfAFullSpeedSmartCardReader)
{
    EXPECT_EQ(dev->speed, USB_SPEED_FULL);
    TestUsbResult r = test_usb_control(dev, 0x80, 6, 0x0100, 0, 18);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[8] | r.data[9] << 8, 0x08e6);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, 0x4433);
    r = test_usb_control(dev, 0x80, 6, 0x0200, 0, 255);
    // configuration 9 + interface 9 + CCID 54 + three endpoints.
    ASSERT_EQ(r.data.size(), 9u + 9 + 54 + 3 * 7);
    EXPECT_EQ(r.data[7], 0xe0);
    EXPECT_EQ(r.data[9 + 5], 0x0b);
    EXPECT_EQ(r.data[18], 0x36);
    EXPECT_EQ(r.data[19], 0x21);
    // dwMaxCCIDMessageLength 65554
    const uint8_t *c = &r.data[18];
    EXPECT_EQ(c[44] | c[45] << 8 | c[46] << 16, 65554);
    // Class requests are known but not done; others stall.
    for (uint16_t req : {0x2101, 0xa102, 0xa103, 0xc055}) {
        SCOPED_TRACE(req);
        EXPECT_EQ(test_usb_control(dev, req >> 8, req & 0xff, 0, 0, (req & 0x8000) ? 4 : 0).status, USB_RET_STALL);
    }
}

TEST_F(CcidTest, EmptySlotAnswersWithoutCard)
{
    ASSERT_EQ(send(msg(0x65, 7)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 7, 0x02, 0x00, 0x00}));
    ASSERT_EQ(send(msg(0x62, 8)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x80, 0, 0, 0, 0, 0, 8, 0x42, 0xfe, 0x00}));
    // An APDU without a card: an empty data block at once.
    ASSERT_EQ(send(msg(0x6f, 9, {0x00, 0xa4, 0x04, 0x00})), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x80, 0, 0, 0, 0, 0, 9, 0x02, 0x00, 0x00}));
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);
    EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_IN, 1, 64).status, USB_RET_NAK);
}

TEST_F(CcidTest, CardAnswersApdusThroughTheReader)
{
    plug_card();
    TestUsbResult r = test_usb_packet(dev, USB_TOKEN_IN, 1, 64);
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, (Bytes{0x50, 0x03}));
    EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_IN, 1, 64).status, USB_RET_NAK);

    ASSERT_EQ(send(msg(0x62, 1)), USB_RET_SUCCESS);
    Bytes atr = {0x80, sizeof(kAtr), 0, 0, 0, 0, 1, 0x00, 0x00, 0x00};
    atr.insert(atr.end(), kAtr, kAtr + sizeof(kAtr));
    EXPECT_EQ(answer(), atr);
    // The ATR's TD1 chose T=1.
    ASSERT_EQ(send(msg(0x6c, 2)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x82, 7, 0, 0, 0, 0, 2, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}));

    // APDUs of several sizes: the answer is read in 64-byte packets, and
    // one that ends on a packet boundary is followed by a zero-length read.
    struct {
        size_t apdu_len;
        std::vector<size_t> packets;
    } const cases[] = {
        {4, {16}},
        {62, {64, 10}},  // 74-byte answer
        {52, {64, 0}},   // 64-byte answer
        {100, {64, 48}},
        {372, {64, 64, 64, 64, 64, 64, 0}},  // 384 bytes: the largest answer
    };
    uint8_t seq = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.apdu_len);
        Bytes apdu(c.apdu_len);
        for (size_t i = 0; i < apdu.size(); i++) apdu[i] = (uint8_t)(i * 7 + c.apdu_len);
        g_apdus.clear();
        ASSERT_EQ(send(msg(0x6f, ++seq, apdu)), USB_RET_SUCCESS);
        ASSERT_EQ(g_apdus.size(), 1u);
        EXPECT_EQ(g_apdus[0], apdu);
        Bytes got;
        for (size_t want : c.packets) {
            TestUsbResult p = bulk_in();
            ASSERT_EQ(p.status, USB_RET_SUCCESS);
            EXPECT_EQ(p.data.size(), want);
            got.insert(got.end(), p.data.begin(), p.data.end());
        }
        EXPECT_EQ(bulk_in().status, USB_RET_NAK);
        ASSERT_EQ(got.size(), 10 + c.apdu_len + 2);
        EXPECT_EQ(got[0], 0x80);
        EXPECT_EQ(got[1] | got[2] << 8, (int)(c.apdu_len + 2));
        EXPECT_EQ(got[6], seq);
        EXPECT_EQ(Bytes(got.begin() + 10, got.end() - 2), apdu);
    }
    // An answer too large for the queue is dropped.
    ASSERT_EQ(send(msg(0x6f, 50, Bytes(400, 0x11))), USB_RET_SUCCESS);
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);

    // Power off: present but inactive.
    ASSERT_EQ(send(msg(0x63, 51)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 51, 0x01, 0x00, 0x00}));
}

TEST_F(CcidTest, QueuesAreBounded)
{
    TCard *t = plug_card(true);
    (void)t;
    ASSERT_EQ(send(msg(0x62, 0)), USB_RET_SUCCESS);
    answer();
    // Nine answers without reads: the ninth is dropped.
    for (uint8_t i = 0; i < 9; i++) {
        ASSERT_EQ(send(msg(0x65, i)), USB_RET_SUCCESS);
    }
    for (uint8_t i = 0; i < 8; i++) {
        Bytes a = answer();
        ASSERT_EQ(a.size(), 10u);
        EXPECT_EQ(a[6], i);
    }
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);

    // 128 APDUs wait for the card; the next one fails at once as busy.
    for (int i = 0; i < 128; i++) {
        ASSERT_EQ(send(msg(0x6f, (uint8_t)i, {0x00, 0xb0, 0x00, 0x00})), USB_RET_SUCCESS);
    }
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);
    ASSERT_EQ(send(msg(0x6f, 200, {0x00, 0xb0, 0x00, 0x00})), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x80, 0, 0, 0, 0, 0, 200, 0x40, 0xe0, 0x00}));
    EXPECT_EQ(g_apdus.size(), 128u);
    // The card answers the oldest.
    const uint8_t sw[] = {0x90, 0x00};
    ccid_card_send_apdu_to_guest(&t->base, sw, 2);
    EXPECT_EQ(answer(), (Bytes{0x80, 2, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x90, 0x00}));

    // Removal answers what waits (as far as the queue holds), then drops
    // it all and reports the change.
    ccid_card_card_removed(&t->base);
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);
    TestUsbResult r = test_usb_packet(dev, USB_TOKEN_IN, 1, 64);
    EXPECT_EQ(r.data, (Bytes{0x50, 0x02}));
    ASSERT_EQ(send(msg(0x65, 1)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 1, 0x02, 0x00, 0x00}));
    // A late answer of the card finds no command.
    ccid_card_send_apdu_to_guest(&t->base, sw, 2);
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);
}

TEST_F(CcidTest, MalformedMessagesStallAndAreDiscarded)
{
    struct Case {
        const char *what;
        std::vector<Bytes> packets;
    };
    Bytes full(64, 0);
    Bytes huge = msg(0x6f, 0);
    huge[1] = huge[2] = huge[3] = huge[4] = 0xff;  // 4 GiB announced
    huge.resize(64);
    std::vector<Bytes> overflow(1025, full);
    overflow[0] = huge;
    Bytes excess = msg(0x65, 0, Bytes(4));
    excess[1] = 2;  // announces 2, carries 4
    Bytes truncated = msg(0x6f, 0, Bytes(20));
    truncated.resize(25);  // short packet, message incomplete
    const Case cases[] = {
        {"header cut short", {Bytes{0x65, 0, 0, 0}}},
        {"empty packet", {Bytes{}}},
        {"more bytes than announced", {excess}},
        {"short packet before the end", {truncated}},
        {"more than 64 KiB", overflow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = USB_RET_SUCCESS;
        for (const Bytes &p : c.packets) {
            status = test_usb_packet(dev, USB_TOKEN_OUT, 3, 0, p).status;
            if (status != USB_RET_SUCCESS) break;
        }
        EXPECT_EQ(status, USB_RET_STALL);
        EXPECT_EQ(bulk_in().status, USB_RET_NAK);
        // The reader starts afresh.
        ASSERT_EQ(send(msg(0x65, 3)), USB_RET_SUCCESS);
        EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 3, 0x02, 0x00, 0x00}));
    }

    // Commands the reader does not carry out answer a failed slot status.
    for (uint8_t type : {0x71, 0x69, 0x6b, 0x99, 0x00}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(send(msg(type, 4)), USB_RET_SUCCESS);
        EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 4, 0x42, 0x00, 0x00}));
    }
    // SetParameters: T=2 fails, T=0 takes the bytes; ResetParameters.
    ASSERT_EQ(send(msg(0x61, 5, {1, 2, 3, 4, 5}, 2)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x82, 7, 0, 0, 0, 0, 5, 0x42, 0x00, 0x00, 0x77, 0, 0, 0, 0, 0xfe, 0}));
    ASSERT_EQ(send(msg(0x61, 6, {0x11, 0x10, 0x00, 0x0a, 0x00}, 0)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x82, 7, 0, 0, 0, 0, 6, 0x02, 0x00, 0x00, 0x11, 0x10, 0, 0x0a, 0, 0, 0}));
    ASSERT_EQ(send(msg(0x6d, 7)), USB_RET_SUCCESS);
    EXPECT_EQ(answer(), (Bytes{0x82, 7, 0, 0, 0, 0, 7, 0x02, 0x00, 0x00, 0x77, 0, 0, 0, 0, 0xfe, 0}));
    // Tokens and endpoints it does not have stall.
    EXPECT_EQ(test_usb_packet(dev, USB_TOKEN_IN, 5, 64).status, USB_RET_STALL);
}

TEST_F(CcidTest, SavedStateKeepsQueuesInOrder)
{
    TCard *t = plug_card(true);
    ASSERT_EQ(send(msg(0x62, 0)), USB_RET_SUCCESS);
    answer();
    for (uint8_t seq = 1; seq <= 3; seq++) {
        ASSERT_EQ(send(msg(0x6f, seq, {0x00, 0xca, 0x00, seq})), USB_RET_SUCCESS);
    }
    // The card answers the first with 62 bytes: a 72-byte answer, half read.
    Bytes first(62, 0x33);
    ccid_card_send_apdu_to_guest(&t->base, first.data(), (uint32_t)first.size());
    TestUsbResult r = bulk_in();
    ASSERT_EQ(r.data.size(), 64u);
    ASSERT_EQ(send(msg(0x65, 10)), USB_RET_SUCCESS);

    const SavedStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::string bytes = vmstate_test_save(vmsd, dev) + '\x7e';
    usb_device_reset(dev);  // drops everything
    ASSERT_TRUE(vmstate_test_load(vmsd, dev, bytes, 1));

    r = bulk_in();
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data, Bytes(8, 0x33));
    EXPECT_EQ(answer(), (Bytes{0x81, 0, 0, 0, 0, 0, 10, 0x00, 0x00, 0x00}));
    const uint8_t sw[] = {0x90, 0x00};
    for (uint8_t seq = 2; seq <= 3; seq++) {
        ccid_card_send_apdu_to_guest(&t->base, sw, 2);
        EXPECT_EQ(answer(), (Bytes{0x80, 2, 0, 0, 0, 0, seq, 0x00, 0x00, 0x00, 0x90, 0x00}));
    }
    EXPECT_EQ(bulk_in().status, USB_RET_NAK);

    // bulk_out_pos follows the device record (4105 bytes), the debug level
    // and the 64 KiB message buffer; an answer's length follows its 384
    // data bytes.
    const size_t out_pos = 4105 + 1 + 65536, first_len = out_pos + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 1 + 7 + 4 + 384;
    struct {
        const char *what;
        size_t offset;
        uint32_t value;
        bool loads;
    } const cases[] = {
        {"message buffer full", out_pos, 65536, true},
        {"past the message buffer", out_pos, 65537, false},
        {"largest answer", first_len, 384, true},
        {"answer past its buffer", first_len, 385, false},
    };
    bytes = vmstate_test_save(vmsd, dev) + '\x7e';
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = bytes;
        for (int i = 0; i < 4; i++) b[c.offset + i] = (char)(c.value >> (24 - 8 * i));
        EXPECT_EQ(vmstate_test_load(vmsd, dev, b, 1), c.loads);
    }
}

TEST_F(CcidTest, OneCardInSlotZeroOnly)
{
    DeviceState *d = ydev_new(TYPE_T_CCID_CARD);
    object_property_set_uint(OBJECT(d), "slot", 1, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(ydev_realize_and_unref(d, card_bus(), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "usb-ccid supports one slot, can't add 1");
    error_free(err);
    err = nullptr;
    plug_card();
    d = ydev_new(TYPE_T_CCID_CARD);
    EXPECT_FALSE(ydev_realize_and_unref(d, card_bus(), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "usb-ccid card already full, not adding");
    error_free(err);
    // Unplugging the card reports its removal.
    test_usb_packet(dev, USB_TOKEN_IN, 1, 64);
    object_unparent(OBJECT(card));
    card = nullptr;
    TestUsbResult r = test_usb_packet(dev, USB_TOKEN_IN, 1, 64);
    EXPECT_EQ(r.data, (Bytes{0x50, 0x02}));
}

}  // namespace
