// Data buffers of transfer TRBs start at any byte: the controller writes a
// device's answer exactly at the buffer the guest named and leaves the
// bytes around it alone (a driver's small heap objects are rarely 16-byte
// aligned, and a write before them corrupts their neighbours).
#include <gtest/gtest.h>

#include "hw/usb/xhci_engine_util.h"

namespace {

constexpr unsigned CC_SUCCESS = 1;
constexpr uint8_t kGuard = 0xa5;

struct BufferCase {
    const char *what;
    uint8_t request_type, request;
    uint16_t value, length;
    std::vector<uint8_t> want;  // the first bytes of the answer
};

TEST(XhciEngine, DataLandsExactlyInUnalignedBuffers)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-tablet,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    unsigned slot = d.address(5);
    ASSERT_NE(slot, 0u);

    const BufferCase cases[] = {
        {"GET_STATUS", 0x80, 0, 0, 2, {0x00, 0x00}},
        {"device descriptor", 0x80, 6, 0x0100, 18, {18, 1, 0x00, 0x02}},
        {"string 0", 0x80, 6, 0x0300, 4, {4, 3, 9, 4}},
        {"report descriptor", 0x81, 6, 0x2200, 9, {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1}},
    };
    // Offsets from a 16-byte boundary, and one buffer that crosses a page.
    const uint64_t offsets[] = {1, 2, 7, 8, 15, 0x1000 - 5};
    for (const BufferCase &c : cases) {
        for (uint64_t off : offsets) {
            SCOPED_TRACE(std::string(c.what) + " at offset " + std::to_string(off));
            const uint64_t area = XhciDriver::kData, buf = area + 16 + off;
            const size_t area_len = 16 + off + c.length + 32;
            EXPECT_EQ(x.engine().cmd("memset " + YtestAccess::hex(area) + " " + std::to_string(area_len) + " " +
                                     YtestAccess::hex(kGuard)),
                      "OK");
            std::vector<uint8_t> data;
            XhciTrb e = d.control_in(slot, c.request_type, c.request, c.value, 0, c.length, &data, 8, buf);
            EXPECT_EQ(e.code(), CC_SUCCESS);
            ASSERT_GE(data.size(), c.want.size());
            EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + (long)c.want.size()), c.want);
            // Nothing before or after the buffer changed.
            std::vector<uint8_t> all = x.read(area, area_len);
            ASSERT_EQ(all.size(), area_len);
            for (size_t i = 0; i < area_len; i++) {
                if (area + i < buf || area + i >= buf + c.length) {
                    ASSERT_EQ(all[i], kGuard) << "byte at " << YtestAccess::hex(area + i) << " overwritten";
                }
            }
        }
    }
}

}  // namespace
