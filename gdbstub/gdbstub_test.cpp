// The GDB stub's packet layer driven with scripted packets: the connection
// is a ring-buffer character device whose contents are what the debugger
// would read.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "chardev/char.h"
#include "gdbstub/gdbstub-exec.h"
#include "gdbstub/gdbstub-internal.h"
#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/option.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"

namespace {

std::string frame(const std::string &payload)
{
    unsigned sum = 0;
    for (unsigned char c : payload) {
        sum += c;
    }
    char tail[4];
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    return "$" + payload + tail;
}

class GdbStubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        // The stub runs under the big lock, as every caller of it does.
        if (!bql_locked()) {
            bql_lock();
        }
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        monitor_init_globals();
        YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "ringbuf,id=gdbconn,size=1048576", true, &error_abort);
        ASSERT_TRUE(yavo_chr_new_from_opts(opts, nullptr, &error_abort));
        yavo_opts_del(opts);
        ASSERT_TRUE(gdb_attach_device(yavo_chr_find("gdbconn"), &error_abort));
        if (!get_system_memory()) {
            machine_memory_init();
        }
        ram_ = new MemoryRegion();
        ASSERT_TRUE(memory_region_init_ram(ram_, nullptr, "gdbstub-test-ram", 0x20000, &error_abort));
        memory_region_add_subregion(get_system_memory(), 0x10000, ram_);
    }

    void SetUp() override
    {
        take();
        feed(frame("Qyavo.PhyMemMode:1"));
        feed("+");
        take();
    }

    static void feed(const std::string &bytes)
    {
        for (unsigned char c : bytes) {
            gdb_read_byte(c);
        }
    }

    // What the stub sent since the last call.
    static std::string take()
    {
        main_loop_wait(1);
        char *data = ymp_ringbuf_read("gdbconn", 1 << 20, false, DATA_FORMAT_UTF8, &error_abort);
        std::string s = data;
        g_free(data);
        return s;
    }

    // Sends a packet, acknowledges the reply and returns the stub's bytes.
    static std::string exchange(const std::string &payload)
    {
        feed(frame(payload));
        std::string out = take();
        feed("+");
        return out;
    }

    static MemoryRegion *ram_;
};

MemoryRegion *GdbStubTest::ram_;

TEST_F(GdbStubTest, StartRefusedWithoutCpu)
{
    ASSERT_FALSE(first_cpu);
    Error *err = nullptr;
    EXPECT_FALSE(gdbserver_start("tcp::1234", &err));
    EXPECT_STREQ(error_get_pretty(err), "gdbstub: meaningless to attach gdb to a machine without any CPU.");
    error_free(err);
}

struct Exchange {
    const char *packet;
    const char *reply;
};

TEST_F(GdbStubTest, CommandTable)
{
    // Each packet with the payload of its reply (null: no reply at all).
    const Exchange cases[] = {
        {"", ""},
        {"!", "OK"},
        {"qSupported", "PacketSize=20020;vContSupported+;multiprocess+"},
        {"qAttached", "1"},
        {"qAttached:1", "1"},
        {"qNoSuchQuery", ""},
        {"qGDBServerVersion", "name:yavo-system-x86_64;version:11.1.1;"},
        {"qyavo.Supported", "sstepbits;sstep;PhyMemMode"},
        {"Qyavo.sstepbits", "ENABLE=1,NOIRQ=2,NOTIMER=4"},
        {"qyavo.PhyMemMode", "1"},
        {"Qyavo.PhyMemMode:", "E22"},
        {"q", nullptr},
        {"v", nullptr},
        {"vMustReplyEmpty", ""},
        {"qfThreadInfo", "l"},
        {"Hg0", "E22"},
        {"Hc-1", "OK"},
        {"Hgzz", "E22"},
        {"T01", "E22"},
        {"qThreadExtraInfo,01", nullptr},
        {"g", "E14"},
        {"p0", "E14"},
        {"P0=00", "OK"},
        {"P0", "E22"},
        {"G", nullptr},
        {"qXfer:features:read:target.xml:0,ffff", ""},
        {"qXfer:features:read:target.xml", "E22"},
        {"vCont?", "vCont;c;C;s;S"},
        {"vCont", nullptr},
        {"vContx", ""},
        {"vCont;x", ""},
        {"vCont:c", ""},
        {"vCont;Czz", "E22"},
        {"vCont;c:zz", "E22"},
        {"vCont;s:p5.1", "E22"},
        {"Z0,1000,1", ""},
        {"z0,1000,1", ""},
        {"Z0,1000", "E22"},
        {"b", ""},
        {"bc", "E22"},
        {"F-1,2,C", "T02"},
    };
    for (const Exchange &c : cases) {
        SCOPED_TRACE(c.packet);
        std::string got = exchange(c.packet);
        EXPECT_EQ(got, c.reply ? "+" + frame(c.reply) : std::string("+"));
    }
}

TEST_F(GdbStubTest, MemoryReadWriteAndLimits)
{
    EXPECT_EQ(exchange("M10000,4:deadBEEF"), "+" + frame("OK"));
    EXPECT_EQ(exchange("m10000,4"), "+" + frame("deadbeef"));
    // Too little data for the length.
    EXPECT_EQ(exchange("M10000,4:dead"), "+" + frame("E22"));
    // The largest read is served, one byte more is refused.
    std::string big = exchange("m10000,10010");
    EXPECT_EQ(big.size(), 1 + 1 + 2 * 0x10010 + 3u);
    EXPECT_EQ(exchange("m10000,10011"), "+" + frame("E22"));
    // Unmapped memory.
    EXPECT_EQ(exchange("m80000000,4"), "+" + frame("E14"));
    // Unparsable parameters: not supported.
    EXPECT_EQ(exchange("mzz,4"), "+" + frame(""));
}

TEST_F(GdbStubTest, ChecksumsAndRetransmission)
{
    // A wrong checksum gets "-" only; the same packet right gets the reply.
    feed("$m10000,4#00");
    EXPECT_EQ(take(), "-");
    EXPECT_EQ(exchange("M10000,2:1234"), "+" + frame("OK"));
    feed(frame("m10000,2"));
    EXPECT_EQ(take(), "+" + frame("1234"));
    // A negative acknowledgement resends the reply unchanged.
    feed("-");
    EXPECT_EQ(take(), frame("1234"));
    // While a reply waits, "$" starts the next packet and accepts it.
    feed(frame("qAttached"));
    EXPECT_EQ(take(), "+" + frame("1"));
    feed("+");
    // Bad checksum digits are skipped: the packet goes on.
    feed("$qAttached#z#8");
    EXPECT_EQ(take(), "");
    feed("f");
    EXPECT_EQ(take(), "+" + frame("1"));
    feed("+");
}

TEST_F(GdbStubTest, RunLengthAndEscapes)
{
    // "a*!" is "a" and four more: "aaaaa", enough data for two bytes.
    std::string rle = "M10000,2:a*!";
    unsigned sum = 0;
    for (unsigned char c : rle) {
        sum += c;
    }
    char tail[4];
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    feed("$" + rle + tail);
    EXPECT_EQ(take(), "+" + frame("OK"));
    feed("+");
    EXPECT_EQ(exchange("m10000,2"), "+" + frame("aaaa"));
    // "*" at the start stores nothing (the marker counts towards the
    // checksum, the refused count byte does not).
    std::string odd = std::string("*") + " " + "qAttached";
    sum = '*';
    for (unsigned char c : std::string("qAttached")) {
        sum += c;
    }
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    feed("$" + odd + tail);
    EXPECT_EQ(take(), "+" + frame("1"));
    feed("+");
    // A count byte "#" is invalid: nothing is stored and the packet goes on.
    std::string hash = "qAtt*#ached";
    sum = 0;
    for (unsigned char c : std::string("qAtt*ached")) {
        sum += c;
    }
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    feed("$" + hash + tail);
    EXPECT_EQ(take(), "+" + frame("1"));
    feed("+");
    // An escaped byte is stored XOR 0x20; the checksum counts what was sent.
    std::string esc = std::string("M10000,1:") + "}" + "\x11" + "}" + "\x12";
    sum = 0;
    for (unsigned char c : esc) {
        sum += c;
    }
    snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    feed("$" + esc + tail);
    EXPECT_EQ(take(), "+" + frame("OK"));
    feed("+");
    EXPECT_EQ(exchange("m10000,1"), "+" + frame("12"));
}

TEST_F(GdbStubTest, OverrunDropsThePacket)
{
    std::string longest = "q" + std::string(MAX_PACKET_LENGTH - 2, 'x');
    EXPECT_EQ(exchange(longest), "+" + frame(""));
    std::string too_long = longest + "x";
    feed(frame(too_long));
    EXPECT_EQ(take(), "");
    // The stub is idle again.
    EXPECT_EQ(exchange("qAttached"), "+" + frame("1"));
}

TEST_F(GdbStubTest, MultiprocessFeature)
{
    EXPECT_EQ(exchange("qSupported:swbreak+;multiprocess+"),
              "+" + frame("PacketSize=20020;vContSupported+;multiprocess+"));
    EXPECT_TRUE(gdbserver_state.multiprocess);
}

TEST_F(GdbStubTest, MonitorCommandsThroughRcmd)
{
    GString *hex = g_string_new(nullptr);
    gdb_memtohex(hex, (const uint8_t *)"info version", 12);
    std::string out = exchange(std::string("qRcmd,") + hex->str);
    g_string_free(hex, TRUE);
    GString *expected = g_string_new("O");
    gdb_memtohex(expected, (const uint8_t *)"11.1.1\r\n", 8);
    EXPECT_EQ(out, "+" + frame(expected->str) + frame("OK"));
    g_string_free(expected, TRUE);
    EXPECT_EQ(exchange("qRcmd,123"), "+" + frame("E01"));
}

TEST(GdbEncodings, HexAndBinary)
{
    GString *s = g_string_new(nullptr);
    const uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
    gdb_memtohex(s, bytes, 4);
    EXPECT_STREQ(s->str, "007fa5ff");
    GByteArray *mem = g_byte_array_new();
    gdb_hextomem(mem, "A5fFzz", 3);
    ASSERT_EQ(mem->len, 3u);
    EXPECT_EQ(mem->data[0], 0xa5);
    EXPECT_EQ(mem->data[1], 0xff);
    EXPECT_EQ(mem->data[2], 0x00);
    g_byte_array_free(mem, TRUE);
    g_string_truncate(s, 0);
    gdb_memtox(s, "a#b$c*d}e", 9);
    EXPECT_STREQ(s->str, "a}\x03" "b}\x04" "c}\x0a" "d}]e");
    g_string_free(s, TRUE);
}

}  // namespace

namespace {

TEST(GdbErrnos, HostAndDebuggerNumbers)
{
    const std::pair<int, int> host_to_gdb[] = {
        {EPERM, 1}, {ENOENT, 2}, {EINTR, 4}, {EIO, 5}, {EBADF, 9}, {EACCES, 13}, {EFAULT, 14},
        {EBUSY, 16}, {EEXIST, 17}, {ENODEV, 19}, {ENOTDIR, 20}, {EISDIR, 21}, {EINVAL, 22},
        {ENFILE, 23}, {EMFILE, 24}, {EFBIG, 27}, {ENOSPC, 28}, {ESPIPE, 29}, {EROFS, 30},
        {ENAMETOOLONG, 91}, {ENOSYS, 88}, {EAGAIN, 9999},
    };
    for (const auto &[host, gdb] : host_to_gdb) {
        EXPECT_EQ(host_to_gdb_errno(host), gdb) << host;
    }
    const std::pair<int, int> gdb_to_host[] = {
        {0, 0}, {2, ENOENT}, {30, EROFS}, {91, ENAMETOOLONG}, {5, EINVAL}, {22, EINVAL}, {9999, EINVAL},
    };
    for (const auto &[gdb, host] : gdb_to_host) {
        EXPECT_EQ(gdb_to_host_errno(gdb), host) << gdb;
    }
    EXPECT_EQ(gdb_signal_to_target(2), 2);
    EXPECT_EQ(gdb_signal_to_target(5), 5);
    EXPECT_EQ(gdb_signal_to_target(9), -1);
}

}  // namespace
