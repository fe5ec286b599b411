// Seeded random traffic straight to usb-ccid (with a card that answers at
// random), a u2f-key model and usb-wacom-tablet: control requests of any
// type and length, IN and OUT packets of any size to any endpoint, CCID
// messages with random headers, resets and card events in between. Every
// request must come back with a status and no answer may be longer than
// the packet's room (the sanitizer build catches what else goes wrong).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hw/usb/ccid.h"
#include "hw/usb/u2f.h"
#include "hw/usb/usb_test_port.h"

namespace {

#define TYPE_T_RANDOM_CARD "t-random-card"
#define TYPE_T_RANDOM_KEY "t-random-key"

using Bytes = std::vector<uint8_t>;

// Points at the generator of the random_traffic call in progress and is null outside it. The card
// and key callbacks take no generator argument and dereference this one unchecked, so they may
// only run while that call is active.
std::mt19937_64 *g_rng;

const uint8_t *random_card_atr(CCIDCardState *, uint32_t *len)
{
    // Static because the caller receives a bare pointer that outlives this call; the next call
    // overwrites the bytes. The length runs from 0 to 39, so an empty ATR is among the cases.
    static uint8_t atr[40];
    *len = (uint32_t)((*g_rng)() % sizeof(atr));
    for (uint32_t i = 0; i < *len; i++) atr[i] = (uint8_t)(*g_rng)();
    return atr;
}

// Answers now, later or never, with up to 500 bytes.
void random_card_apdu(CCIDCardState *card, const uint8_t *, uint32_t)
{
    static uint8_t answer[500];
    // Two draws in four send data, one reports an error and one leaves the command waiting.
    // Lengths reach 499, beyond the 374 bytes that fill the reader's largest answer of 384 with
    // its 10-byte header, so the oversized path is taken too.
    switch ((*g_rng)() % 4) {
    case 0:
        break;
    case 1:
        ccid_card_card_error(card, (*g_rng)());
        break;
    default:
        ccid_card_send_apdu_to_guest(card, answer, (uint32_t)((*g_rng)() % sizeof(answer)));
        break;
    }
}

void random_card_class_init(ObjectClass *oc, void *)
{
    CCIDCardClass *cc = CCID_CARD_CLASS(oc);
    cc->get_atr = random_card_atr;
    cc->apdu_from_guest = random_card_apdu;
}

void random_key_recv(U2FKeyState *key, const uint8_t packet[U2FHID_PACKET_SIZE])
{
    // Echoes the packet zero, one or two times, so the device sees both a missing reply and more
    // replies than requests.
    for (unsigned n = (unsigned)((*g_rng)() % 3); n > 0; n--) {
        u2f_send_to_guest(key, packet);
    }
}

void random_key_class_init(ObjectClass *oc, void *)
{
    U2F_KEY_CLASS(oc)->recv_from_guest = random_key_recv;
}

const TypeDescriptor random_types[] = {
    {.name = TYPE_T_RANDOM_CARD,
     .parent = TYPE_CCID_CARD,
     .instance_size = sizeof(CCIDCardState),
     .class_init = random_card_class_init},
    {.name = TYPE_T_RANDOM_KEY, .parent = TYPE_U2F_KEY, .class_init = random_key_class_init},
};
DEFINE_TYPES(random_types)

Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (uint8_t &c : b) c = (uint8_t)rng();
    return b;
}

// A CCID message with a random type (mostly known ones) and a length that
// mostly matches.
Bytes random_ccid_message(std::mt19937_64 &rng)
{
    static const uint8_t types[] = {0x61, 0x62, 0x63, 0x65, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x71, 0x72, 0x73};
    // One message in four carries up to 599 data bytes and so spans several packets; the others
    // stay below 60.
    size_t n = rng() % 4 == 0 ? rng() % 600 : rng() % 60;
    Bytes m = random_bytes(rng, 10 + n);
    m[0] = rng() % 8 ? types[rng() % sizeof(types)] : (uint8_t)rng();
    // One length in eight is an arbitrary 32-bit number, announcing more or less than follows. It
    // is stored low byte first: 300 becomes 2c 01 00 00.
    uint32_t len = rng() % 8 ? (uint32_t)n : (uint32_t)rng();
    for (int i = 0; i < 4; i++) m[1 + i] = (uint8_t)(len >> (8 * i));
    return m;
}

// The card and key callbacks draw from the same generator as this loop, so what the device passes
// on also shifts the later steps. A null CARD means no CCID messages and no card events.
void random_traffic(USBDevice *dev, uint64_t seed, unsigned ops, CCIDCardState *card)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    g_rng = &rng;
    static const uint8_t request_types[] = {0x00, 0x01, 0x02, 0x21, 0x22, 0x40, 0x80, 0x81, 0x82, 0xa1, 0xa2, 0xc0};
    for (unsigned i = 0; i < ops; i++) {
        SCOPED_TRACE(i);
        switch (rng() % 10) {
        case 0:
        case 1: {
            uint8_t type = rng() % 8 ? request_types[rng() % sizeof(request_types)] : (uint8_t)rng();
            uint8_t request = rng() % 4 ? (uint8_t)(rng() % 16) : (uint8_t)rng();
            // Half the values keep a high byte below 0x40 and a low byte below 8, the type and
            // index layout of a descriptor request: 3 and 2 give 0x0302.
            uint16_t value = rng() % 2 ? (uint16_t)((rng() % 0x40) << 8 | rng() % 8) : (uint16_t)rng();
            uint16_t index = rng() % 2 ? (uint16_t)(rng() % 0x400) : (uint16_t)rng();
            uint16_t length = rng() % 8 ? (uint16_t)(rng() % 300) : (uint16_t)(rng() % 4097);
            // No reconfiguration away from configuration 1.
            if ((type & 0x7f) == 0 && request == 9) value = 1;
            // Bit 7 of the type marks a device-to-host request, which sends no data; otherwise the
            // data matches the announced length exactly.
            Bytes out = (type & 0x80) ? Bytes() : random_bytes(rng, length);
            TestUsbResult r = test_usb_control(dev, type, request, value, index, length, out);
            EXPECT_NE(r.status, USB_RET_ASYNC);
            EXPECT_LE(r.data.size(), length);
            break;
        }
        case 2:
        case 3:
        case 4: {
            // Endpoints 1 to 4 cover the reader's interrupt IN 1, bulk IN 2 and bulk OUT 3, plus
            // one it lacks. Wrong directions come up as well.
            int ep = 1 + (int)(rng() % 4);
            size_t room = rng() % 4 ? 64 : rng() % 300;
            TestUsbResult r = test_usb_packet(dev, USB_TOKEN_IN, ep, room);
            EXPECT_LE(r.data.size(), room);
            break;
        }
        case 5:
        case 6:
        case 7: {
            int ep = 1 + (int)(rng() % 4);
            Bytes p = card && rng() % 2 ? random_ccid_message(rng) : random_bytes(rng, rng() % 2 ? 64 : rng() % 200);
            // The off == 0 test lets an empty buffer go out as one zero-length packet. 150 bytes
            // go out as 64, 64 and 22; exactly 64 go out as one packet with no empty one after it.
            for (size_t off = 0; off < p.size() || off == 0; off += 64) {
                size_t n = p.size() - off < 64 ? p.size() - off : 64;
                int status = test_usb_packet(dev, USB_TOKEN_OUT, ep, 0, Bytes(p.begin() + off, p.begin() + off + n)).status;
                if (status != USB_RET_SUCCESS || n == 0) break;
            }
            break;
        }
        case 8:
            if (card) {
                // Events ignore the card's present state, so a second insertion, a removal from an
                // empty slot or an answer nobody asked for can occur.
                switch (rng() % 4) {
                case 0:
                    ccid_card_card_inserted(card);
                    break;
                case 1:
                    ccid_card_card_removed(card);
                    break;
                case 2:
                    ccid_card_ccid_detach(card);
                    break;
                default:
                    ccid_card_send_apdu_to_guest(card, nullptr, 0);
                    break;
                }
            } else if (rng() % 8 == 0) {
                usb_device_reset(dev);
                // A reset leaves a USB device unconfigured, so SET_CONFIGURATION 1 has to follow
                // before the other endpoints can be exercised again.
                test_usb_control(dev, 0x00, 9, 1, 0, 0);
            }
            break;
        default:
            if (rng() % 16 == 0) {
                usb_device_reset(dev);
                test_usb_control(dev, 0x00, 9, 1, 0, 0);
            }
            break;
        }
        // Stops at the first failure, so the traces name the seed and step that caused it.
        // HasFailure covers the whole test, so later seeds end after one step.
        if (::testing::Test::HasFailure()) break;
    }
    // The generator is a local of this function; the pointer must not outlive it.
    g_rng = nullptr;
}

// ORVIK_USB_RANDOM_SEEDS=N runs seeds 1..N (4 by default), for longer
// runs in a sanitizer build.
uint64_t seed_count()
{
    const char *n = getenv("ORVIK_USB_RANDOM_SEEDS");
    // Base 0 also accepts hex, so 0x10 means 16 seeds. Unset, zero or non-numeric text gives 4.
    return n && strtoull(n, nullptr, 0) > 0 ? strtoull(n, nullptr, 0) : 4;
}

class UsbDeviceRandom : public ::testing::Test {
protected:
    void SetUp() override
    {
        bql_lock();
        test_usb_bus();
    }
    void TearDown() override { bql_unlock(); }
};

TEST_F(UsbDeviceRandom, CcidReaderAndCard)
{
    USBDevice *dev = test_usb_device_new(TYPE_USB_CCID_DEV, &error_abort);
    ASSERT_NE(dev, nullptr);
    test_usb_control(dev, 0x00, 9, 1, 0, 0);
    DeviceState *card = ydev_new(TYPE_T_RANDOM_CARD);
    ASSERT_TRUE(ydev_realize_and_unref(card, dev->ydev.child_bus, &error_abort));
    for (uint64_t seed = 1; seed <= seed_count(); seed++) {
        // The device is not recreated between seeds, so a failure at seed 3 may depend on the
        // state seeds 1 and 2 left behind.
        random_traffic(dev, seed, 20000, CCID_CARD(card));
    }
    object_unparent(OBJECT(card));
    // The card is gone by now, so null is passed instead of its stale pointer. The seed is one
    // past the loop's last, 5 by default, and the reader keeps its state from the earlier traffic.
    random_traffic(dev, seed_count() + 1, 5000, nullptr);
    object_unparent(OBJECT(dev));
}

TEST_F(UsbDeviceRandom, U2fKeyAndWacomTablet)
{
    for (const char *type : {TYPE_T_RANDOM_KEY, "usb-wacom-tablet"}) {
        SCOPED_TRACE(type);
        USBDevice *dev = test_usb_device_new(type, &error_abort);
        ASSERT_NE(dev, nullptr);
        test_usb_control(dev, 0x00, 9, 1, 0, 0);
        for (uint64_t seed = 1; seed <= seed_count(); seed++) {
            random_traffic(dev, seed, 20000, nullptr);
        }
        object_unparent(OBJECT(dev));
    }
}

}  // namespace
