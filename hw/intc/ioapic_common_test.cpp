// The state every I/O APIC shares: the interrupt-controller dump and
// statistics, the saved state in its old and current forms, the limit of
// two I/O APICs, and the delivered-interrupt counter.
#include "hw/intc/ioapic.h"

#include <glib.h>
#include <string.h>

#include <string>

#include "hw/core/nmi.h"
#include "hw/intc/interrupt_test_fixture.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "yapi/visitor.h"

namespace {

// Tests the state I/O APICs have in common on a device that SetUp makes and maps afresh for each
// test. The fixture keeps two views of it: dev_ for the generic device calls and s_ for setting
// and checking fields directly, without going through the guest's registers. Dumps and statistics
// are read through the interrupt-statistics class interface, and saved state goes through
// in-memory channels with save() and load(). The device from SetUp already takes one of the
// allowed places, which the realize test relies on.
class IoApicCommonTest : public InterruptDeviceTest {
protected:
    void SetUp() override
    {
        InterruptDeviceTest::SetUp();
        dev_ = realize(ydev_new(TYPE_IOAPIC), IOAPIC_DEFAULT_BASE_ADDRESS);
        s_ = IOAPIC_COMMON(dev_);
    }

    std::string dump()
    {
        auto *k = OBJECT_GET_CLASS(InterruptStatsProviderClass, dev_, TYPE_INTERRUPT_STATS_PROVIDER);
        GString *buf = g_string_new("");
        k->print_info((InterruptStatsProvider *)dev_, buf);
        std::string out(buf->str);
        g_string_free(buf, TRUE);
        return out;
    }

    // The start string must be specific enough to hit the right line first: "  pin 1 " ends in a
    // space so that it cannot match pin 17, and "  IRR" has two spaces so that it cannot match
    // inside "Remote IRR". Text that is not found gives an empty string.
    std::string line_of(const std::string &text, const std::string &start)
    {
        size_t at = text.find(start);
        if (at == std::string::npos) return "";
        return text.substr(at, text.find('\n', at) - at);
    }

    DeviceState *dev_ = nullptr;
    IoApic *s_ = nullptr;
};

TEST_F(IoApicCommonTest, DumpOfResetAndProgrammedEntries)
{
    std::string text = dump();
    EXPECT_EQ(text.substr(0, text.find('\n')), "ioapic0: ver=0x20 id=0x00 sel=0x00");
    EXPECT_EQ(line_of(text, "  pin 0 "),
              "  pin 0  0x0000000000010000 dest=0 vec=0   active-hi edge  masked fixed  physical");
    EXPECT_EQ(line_of(text, "  pin 23"),
              "  pin 23 0x0000000000010000 dest=0 vec=0   active-hi edge  masked fixed  physical");
    EXPECT_EQ(line_of(text, "  IRR"), "  IRR      (none)");
    EXPECT_EQ(line_of(text, "  Remote IRR"), "  Remote IRR (none)");

    // The expected text can be worked out from the entry. In 0xF300000000002131 the top byte 0xF3
    // keeps only its low four bits, so dest=3; bit 13 is active-lo, the mode field holds 1 for
    // lowest, and 0x31 is vector 49. The header names an entry from index 0x10 on: 0x3F gives
    // (0x3F - 0x10) / 2 = 23.
    struct Case {
        const char *what;
        uint8_t ioregsel;
        int pin;
        uint64_t entry;
        const char *header;
        const char *line;
    } cases[] = {
        {"level, unmasked, physical destination 1", 0x12, 1, 0x0100000000008030ull,
         "ioapic0: ver=0x20 id=0x00 sel=0x12 (redir[1])",
         "  pin 1  0x0100000000008030 dest=1 vec=48  active-hi level        fixed  physical"},
        {"physical destination keeps four bits", 0x01, 2, 0xF300000000002131ull,
         "ioapic0: ver=0x20 id=0x00 sel=0x01",
         "  pin 2  0xf300000000002131 dest=3 vec=49  active-lo edge         lowest physical"},
        {"logical destination keeps eight bits", 0x3F, 3, 0xF300000000010F00ull,
         "ioapic0: ver=0x20 id=0x00 sel=0x3f (redir[23])",
         "  pin 3  0xf300000000010f00 dest=f3 vec=0   active-hi edge  masked extINT logical"},
    };
    for (const Case &c : cases) {
        s_->ioregsel = c.ioregsel;
        s_->ioredtbl[c.pin] = c.entry;
        text = dump();
        EXPECT_EQ(text.substr(0, text.find('\n')), c.header) << c.what;
        EXPECT_EQ(line_of(text, std::string("  pin ") + std::to_string(c.pin) + " "), c.line) << c.what;
    }
    s_->irr = (1u << 1) | (1u << 17);
    // Pin 1 still holds the level-triggered entry from the first case, so its remote IRR is
    // listed.
    s_->ioredtbl[1] |= IOAPIC_LVT_REMOTE_IRR;
    s_->ioredtbl[2] |= IOAPIC_LVT_REMOTE_IRR;  // edge: not listed
    text = dump();
    EXPECT_EQ(line_of(text, "  IRR"), "  IRR      1  17 ");
    EXPECT_EQ(line_of(text, "  Remote IRR"), "  Remote IRR 1  ");
}

TEST_F(IoApicCommonTest, StatisticsCountRisingEdges)
{
    yavo_irq in = ydev_get_gpio_in(dev_, 4);
    // Only a change from 0 to 1 counts. The first, fourth and seventh values are such changes,
    // which makes 3; the repeated 1 adds nothing.
    for (int level : {1, 1, 0, 1, 0, 0, 1}) yavo_set_irq(in, level);
    auto *k = OBJECT_GET_CLASS(InterruptStatsProviderClass, dev_, TYPE_INTERRUPT_STATS_PROVIDER);
    uint64_t *counts = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(k->get_statistics((InterruptStatsProvider *)dev_, &counts, &n));
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(counts[4], 3u);
    EXPECT_EQ(counts[2], 0u);

    // The count for pin 4 follows the heading directly, so pins with a zero count are left out of
    // the text. The caller frees both the string and the structure.
    HumanReadableText *t = machine_query_irq_text(nullptr);
    EXPECT_NE(strstr(t->human_readable_text, "IRQ statistics for ioapic:\n 4: 3\n"), nullptr)
        << t->human_readable_text;
    g_free(t->human_readable_text);
    g_free(t);
}

// Writes the state in the version 3 layout. The bytes are copied out after the file is released
// but before the channel that holds them is unreferenced.
std::string save(IoApic *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_ioapic_common, s, nullptr, 3, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(IoApic *s, const std::string &bytes, int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The channel is made larger than the data, so the usage mark is what ends the stream at the
    // last real byte.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_ioapic_common, s, version, &err);
    if (err) error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

// Builds the stream form of a 64-bit field, highest byte first: 0x10007 becomes 00 00 00 00 00 01
// 00 07.
std::string be64(uint64_t v)
{
    std::string out;
    for (int i = 7; i >= 0; i--) out += (char)(v >> (8 * i));
    return out;
}

TEST_F(IoApicCommonTest, SavedStateCurrentAndVersionOne)
{
    s_->id = 3;
    s_->ioregsel = 0x15;
    s_->irr = 0x00800001;
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) s_->ioredtbl[i] = 0x0100000000000020ull + i;
    std::string v3 = save(s_);
    // The sum is 206 bytes: ID, IOREGSEL, the unused bytes, the request register and 24 entries.
    // The unused bytes therefore start at offset 2.
    EXPECT_EQ(v3.size(), 1u + 1 + 8 + 4 + 24 * 8);
    EXPECT_EQ(v3.substr(2, 8), std::string(8, '\0')) << "the unused bytes are zeros";

    // The reset replaces the programmed values, so the checks after the load can only be met from
    // the stream.
    device_cold_reset(dev_);
    ASSERT_TRUE(load(s_, v3, 3));
    EXPECT_EQ(s_->id, 3);
    EXPECT_EQ(s_->ioregsel, 0x15);
    EXPECT_EQ(s_->irr, 0x00800001u);
    EXPECT_EQ(s_->ioredtbl[23], 0x0100000000000037ull);

    // Version 1 has neither the unused bytes nor the request register.
    std::string v1;
    v1 += (char)5;
    v1 += (char)0x10;
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) v1 += be64(0x10000 | (uint64_t)i);
    device_cold_reset(dev_);
    // A marker value: it must survive the load, because a version 1 stream has nothing to put in
    // this field.
    s_->irr = 0x42;
    ASSERT_TRUE(load(s_, v1, 1));
    EXPECT_EQ(s_->id, 5);
    EXPECT_EQ(s_->ioregsel, 0x10);
    EXPECT_EQ(s_->irr, 0x42u);
    EXPECT_EQ(s_->ioredtbl[7], 0x10007ull);
    EXPECT_FALSE(load(s_, v3, 4)) << "a newer stream is refused";
}

TEST_F(IoApicCommonTest, RealizeChecks)
{
    // The order matters. The fixture's device holds the first place, the bad version fails without
    // taking one, version 0x11 takes the second, and only then is a further device over the limit.
    struct Case {
        const char *what;
        int version;
        const char *error;
    } cases[] = {
        {"version 0x12", 0x12, "IOAPIC only supports version 0x11 or 0x20 (default: 0x20)."},
        {"version 0x11", 0x11, nullptr},
        {"a third I/O APIC", 0x20, "Only 2 ioapics allowed"},
    };
    DeviceState *second = nullptr;
    for (const Case &c : cases) {
        DeviceState *d = ydev_new(TYPE_IOAPIC);
        object_property_set_uint(OBJECT(d), "version", c.version, &error_abort);
        Error *err = nullptr;
        bool ok = sysbus_realize(SYS_BUS_DEVICE(d), &err);
        EXPECT_EQ(ok, c.error == nullptr) << c.what;
        if (err) {
            EXPECT_STREQ(error_get_pretty(err), c.error) << c.what;
            error_free(err);
            // A failed realize may already have given the device a parent. That link is dropped
            // first, then the reference from ydev_new.
            if (OBJECT(d)->parent) object_unparent(OBJECT(d));
            object_unref(OBJECT(d));
        } else {
            second = d;
        }
    }
    ASSERT_NE(second, nullptr);
    // Each comes out of reset with its place in realize order as its ID,
    // whatever the guest wrote there.
    IoApic *s2 = IOAPIC_COMMON(second);
    EXPECT_EQ(s2->id, 1);
    s2->id = 7;
    s_->id = 4;
    // Resetting the second device first shows that the ID comes from the place taken at realize
    // and not from the order of resets.
    device_cold_reset(second);
    device_cold_reset(dev_);
    EXPECT_EQ(s2->id, 1);
    EXPECT_EQ(s_->id, 0);
    object_unparent(OBJECT(second));
    object_unref(OBJECT(second));
    EXPECT_EQ(ioapic_no, 1) << "a removed I/O APIC frees its place";
}

TEST_F(IoApicCommonTest, DeliveredInterruptCounter)
{
    kvm_reset_irq_delivered();
    // Reports add up: 1 + 0 + 1 gives 2, so a report of 0 leaves the count as it was.
    kvm_report_irq_delivered(1);
    kvm_report_irq_delivered(0);
    kvm_report_irq_delivered(1);
    EXPECT_EQ(kvm_get_irq_delivered(), 2);
    kvm_reset_irq_delivered();
    EXPECT_EQ(kvm_get_irq_delivered(), 0);
}

}  // namespace
