// The "pcap" capture of a tablet behind the xHCI: the control transfers of
// its enumeration, an interrupt report and a stalled request land in a
// libpcap file of link type 220 (usbmon headers) that tcpdump and tshark
// read.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>

#include "hw/usb/xhci_engine_util.h"

namespace {

// What a capture reader prints, with its exit status.
std::string run_reader(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), p)) out += line;
    *status = pclose(p);
    return out;
}

struct Record {
    uint32_t incl_len, orig_len;
    uint8_t type, xfer_type, epnum, devnum;
    char flag_setup, flag_data;
    int32_t status;
    uint32_t length, len_cap;
    std::vector<uint8_t> setup, data;
};

template <typename T> T le(const std::string &b, size_t off)
{
    T v;
    memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

// The records of the capture in BYTES (its file header checked).
std::vector<Record> parse_capture(const std::string &bytes)
{
    std::vector<Record> out;
    EXPECT_GE(bytes.size(), 24u);
    if (bytes.size() < 24) return out;
    EXPECT_EQ(le<uint32_t>(bytes, 0), 0xa1b2c3d4u);
    EXPECT_EQ(le<uint16_t>(bytes, 4), 2u);
    EXPECT_EQ(le<uint16_t>(bytes, 6), 4u);
    EXPECT_EQ(le<uint32_t>(bytes, 16), 4160u);
    EXPECT_EQ(le<uint32_t>(bytes, 20), 220u);
    size_t pos = 24;
    while (pos + 16 + 64 <= bytes.size()) {
        Record r;
        r.incl_len = le<uint32_t>(bytes, pos + 8);
        r.orig_len = le<uint32_t>(bytes, pos + 12);
        size_t h = pos + 16;
        r.type = (uint8_t)bytes[h + 8];
        r.xfer_type = (uint8_t)bytes[h + 9];
        r.epnum = (uint8_t)bytes[h + 10];
        r.devnum = (uint8_t)bytes[h + 11];
        r.flag_setup = bytes[h + 14];
        r.flag_data = bytes[h + 15];
        r.status = le<int32_t>(bytes, h + 28);
        r.length = le<uint32_t>(bytes, h + 32);
        r.len_cap = le<uint32_t>(bytes, h + 36);
        r.setup.assign(bytes.begin() + (long)h + 40, bytes.begin() + (long)h + 48);
        // The record holds the 64-byte header and exactly len_cap data bytes.
        EXPECT_EQ(r.incl_len, 64 + r.len_cap);
        if (r.incl_len < 64 || pos + 16 + r.incl_len > bytes.size()) {
            ADD_FAILURE() << "record at " << pos << " runs past the end of the file";
            break;
        }
        r.data.assign(bytes.begin() + (long)h + 64, bytes.begin() + (long)(h + r.incl_len));
        out.push_back(r);
        pos = h + r.incl_len;
    }
    EXPECT_EQ(pos, bytes.size()) << "bytes after the last record";
    return out;
}

void remove_dir(char *dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

std::string read_all(const std::string &path)
{
    g_autofree char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return "";
    return std::string(data, len);
}

TEST(UsbPcap, TabletTrafficReadsBackAsUsbmon)
{
    char *dir = g_dir_make_tmp("usb-pcap-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string file = std::string(dir) + "/tablet.pcap";
    unsigned slot = 0;
    {
        XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-tablet,bus=usb.0,pcap=" + file});
        ASSERT_TRUE(x.connected());
        XhciDriver d(x);
        d.start();
        slot = d.address(5);
        ASSERT_NE(slot, 0u);
        std::vector<uint8_t> data;
        EXPECT_EQ(d.control_in(slot, 0x80, 6, 0x0100, 0, 18, &data).code(), 1u);
        EXPECT_EQ(d.control_nodata(slot, 0x00, 9, 1, 0).code(), 1u);
        const uint64_t ring = XhciDriver::kRings + 0x1000, buf = XhciDriver::kData + 0x100;
        EXPECT_EQ(d.configure_endpoint(slot, 3, 7, 8, ring).code(), 1u);
        EXPECT_EQ(x.engine().ymp().request(
                      R"({"execute": "input-send-event", "arguments": {"events": [)"
                      R"({"type": "abs", "data": {"axis": "x", "value": 16384}},)"
                      R"({"type": "abs", "data": {"axis": "y", "value": 8192}}]}})"),
                  R"({"return": {}})");
        std::vector<XhciTrb> ev = d.transfer(slot, 3, ring, 0, buf, 8);
        // The report goes out when the input layer's event reaches the
        // tablet, on the virtual clock.
        x.step(10000000);
        std::vector<XhciTrb> more = d.events();
        ev.insert(ev.end(), more.begin(), more.end());
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().type(), 32u);
        // GET_PROTOCOL is not for a tablet: the stall is captured too.
        EXPECT_EQ(d.control_in(slot, 0xa1, 3, 0, 0, 1, &data).code(), 6u);
    }

    std::vector<Record> recs = parse_capture(read_all(file));
    struct Want {
        const char *what;
        uint8_t type, xfer_type, epnum;
        char flag_setup, flag_data;
        int32_t status;
        uint32_t length, len_cap;
    };
    const Want want[] = {
        {"GET_DESCRIPTOR submission", 'S', 2, 0x80, 0, '<', 0, 0, 0},
        {"GET_DESCRIPTOR completion", 'C', 2, 0x80, '-', '=', 0, 18, 18},
        {"SET_CONFIGURATION submission", 'S', 2, 0x00, 0, '=', 0, 0, 0},
        {"SET_CONFIGURATION completion", 'C', 2, 0x00, '-', '>', 0, 0, 0},
        {"report submission", 'S', 1, 0x81, '-', '<', 0, 0, 0},
        {"report completion", 'C', 1, 0x81, '-', '=', 0, 6, 6},
        {"GET_PROTOCOL submission", 'S', 2, 0x80, 0, '<', 0, 0, 0},
        {"GET_PROTOCOL completion", 'C', 2, 0x80, '-', '=', -121, 0, 0},
    };
    ASSERT_EQ(recs.size(), std::size(want));
    for (size_t i = 0; i < recs.size(); i++) {
        const Record &r = recs[i];
        const Want &w = want[i];
        SCOPED_TRACE(w.what);
        EXPECT_EQ(r.type, w.type);
        EXPECT_EQ(r.xfer_type, w.xfer_type);
        EXPECT_EQ(r.epnum, w.epnum);
        EXPECT_EQ(r.devnum, slot);  // the address is the slot id
        EXPECT_EQ(r.flag_setup, w.flag_setup);
        EXPECT_EQ(r.flag_data, w.flag_data);
        EXPECT_EQ(r.status, w.status);
        EXPECT_EQ(r.length, w.length);
        EXPECT_EQ(r.len_cap, w.len_cap);
        EXPECT_EQ(r.orig_len, 64 + r.length);
    }
    EXPECT_EQ(recs[0].setup, (std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 18, 0}));
    EXPECT_EQ(recs[1].data[0], 18);
    EXPECT_EQ(recs[1].data[1], 1);
    EXPECT_EQ(recs[2].setup, (std::vector<uint8_t>{0, 9, 1, 0, 0, 0, 0, 0}));
    // Buttons, X and Y on the 0..32767 scale, wheel.
    EXPECT_EQ(recs[5].data, (std::vector<uint8_t>{0, 0x00, 0x40, 0x00, 0x20, 0}));

    // tcpdump reads every record as a USB one. It reads the file from its
    // standard input, opened by the shell as the test's user: run as root
    // it drops to a user of its own, who may not read the test's folder.
    int status;
    std::string out = run_reader("tcpdump -nn -r - < '" + file + "' 2>&1", &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        remove_dir(dir);
        GTEST_SKIP() << "tcpdump is not installed";
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("link-type USB_LINUX_MMAPPED"), std::string::npos) << out;
    size_t lines = 0;
    for (size_t at = out.find("CONTROL SUBMIT"); at != std::string::npos; at = out.find("CONTROL SUBMIT", at + 1)) lines++;
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_NE(out.find("INTERRUPT COMPLETE"), std::string::npos) << out;
    EXPECT_EQ(out.find("[|"), std::string::npos) << out;  // nothing truncated

    // tshark dissects the same records, in order, as USB ones: the
    // enumeration's requests and responses and the tablet's report, none
    // of them malformed.
    std::string fields = run_reader("tshark -n -r '" + file +
                                        "' -T fields -e usb.transfer_type -e usb.urb_type 2>/dev/null",
                                    &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        remove_dir(dir);
        GTEST_SKIP() << "tshark is not installed";
    }
    EXPECT_EQ(status, 0) << fields;
    std::string want_fields;
    for (const Record &r : recs) {
        char row[32];
        snprintf(row, sizeof row, "0x%02x\t'%c'\n", r.xfer_type, r.type);
        want_fields += row;
    }
    EXPECT_EQ(fields, want_fields);
    std::string summary = run_reader("tshark -n -r '" + file + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << summary;
    for (const char *text : {"GET DESCRIPTOR Request DEVICE", "GET DESCRIPTOR Response DEVICE",
                             "SET CONFIGURATION Request", "URB_INTERRUPT in"}) {
        EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
    }
    EXPECT_EQ(summary.find("Malformed"), std::string::npos) << summary;
    remove_dir(dir);
}

}  // namespace
