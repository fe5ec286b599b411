// usb-serial behind the xHCI on a socket character device: it appears on
// its port when the socket connects and leaves when it closes; FTDI's
// vendor requests answer or stall as an FT232 does; bytes sent on bulk OUT
// reach the socket, and bytes from the socket come back on bulk IN in
// chunks of two status bytes and at most 62 data bytes; a new connection
// plugs it in again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <filesystem>

#include "hw/usb/xhci_engine_util.h"

namespace {

constexpr unsigned CC_SUCCESS = 1, CC_STALL = 6, CC_SHORT_PACKET = 13;
constexpr uint64_t kPortsc5 = 0x40 + 0x400 + 0x10 * 4;  // USB 2 port 1

int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from FD until WANT bytes came (the poll limit only guards a hang).
std::string read_bytes(int fd, size_t want)
{
    std::string out;
    while (out.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Reads PORTSC of the serial adapter's port until its connect status is
// CONNECTED (the engine accepts and drops the socket in its main loop,
// which runs between test-protocol commands).
bool wait_connect_status(XhciEngine &x, bool connected)
{
    for (int i = 0; i < 100000; i++) {
        if (((x.reg(kPortsc5) & 1) != 0) == connected) return true;
    }
    return false;
}

struct ControlCase {
    const char *what;
    uint8_t request_type, request;
    uint16_t value, index, length;
    unsigned code;
    std::vector<uint8_t> data;  // of IN requests
};

TEST(UsbSerial, FtdiRequestsAndBytesBothWays)
{
    char *dir = g_dir_make_tmp("usb-serial-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/s";
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-serial,bus=usb.0,chardev=s0"}, "pc-q35-11.1",
                 {"-chardev", "socket,id=s0,path=" + path + ",server=on,wait=off"});
    ASSERT_TRUE(x.connected());
    // Nobody on the socket yet: the port is empty.
    EXPECT_EQ(x.reg(kPortsc5) & 1, 0u);
    int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connect_status(x, true));
    XhciDriver d(x);
    d.start();
    unsigned slot = d.address(5);
    ASSERT_NE(slot, 0u);

    std::vector<uint8_t> data;
    EXPECT_EQ(d.control_in(slot, 0x80, 6, 0x0100, 0, 18, &data).code(), CC_SUCCESS);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[8] | data[9] << 8, 0x0403);
    EXPECT_EQ(data[10] | data[11] << 8, 0x6001);
    EXPECT_EQ(data[12] | data[13] << 8, 0x0400);

    const ControlCase cases[] = {
        {"reset", 0x40, 0x00, 0, 0, 0, CC_SUCCESS, {}},
        {"9600 baud", 0x40, 0x03, 0x4138, 0, 0, CC_SUCCESS, {}},
        {"8 data bits, odd parity, 1 stop bit", 0x40, 0x04, 0x0108, 0, 0, CC_SUCCESS, {}},
        {"7 data bits, even parity, 2 stop bits", 0x40, 0x04, 0x1207, 0, 0, CC_SUCCESS, {}},
        {"mark parity", 0x40, 0x04, 0x0308, 0, 0, CC_STALL, {}},
        {"1.5 stop bits", 0x40, 0x04, 0x0808, 0, 0, CC_STALL, {}},
        {"DTR and RTS up", 0x40, 0x01, 0x0303, 0, 0, CC_SUCCESS, {}},
        {"XON/XOFF flow control", 0x40, 0x02, 0x1311, 0x0400, 0, CC_SUCCESS, {}},
        {"event character", 0x40, 0x06, 0x0d, 0, 0, CC_SUCCESS, {}},
        {"latency 16 ms", 0x40, 0x09, 16, 0, 0, CC_SUCCESS, {}},
        {"latency read back", 0xc0, 0x0a, 0, 0, 1, CC_SUCCESS, {16}},
        // A socket has no modem lines: carrier, DSR and CTS up.
        {"modem status", 0xc0, 0x05, 0, 0, 2, CC_SUCCESS, {0xb1, 0x60}},
        {"clear endpoint halt", 0x02, 0x01, 0, 0x81, 0, CC_SUCCESS, {}},
        {"unknown vendor request", 0x40, 0x55, 0, 0, 0, CC_STALL, {}},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.what);
        XhciTrb e = c.length ? d.control_in(slot, c.request_type, c.request, c.value, c.index, c.length, &data)
                             : d.control_nodata(slot, c.request_type, c.request, c.value, c.index);
        EXPECT_EQ(e.code(), c.code);
        if (c.code == CC_STALL) {
            ASSERT_TRUE(d.recover_ep0(slot));
        } else if (c.length) {
            EXPECT_EQ(data, c.data);
        }
    }

    EXPECT_EQ(d.control_nodata(slot, 0x00, 9, 1, 0).code(), CC_SUCCESS);
    const uint64_t in_ring = XhciDriver::kRings + 0x1000, out_ring = XhciDriver::kRings + 0x2000;
    const uint64_t in_buf = XhciDriver::kData, out_buf = XhciDriver::kData + 0x1000;
    EXPECT_EQ(d.configure_endpoint(slot, 3, 6, 64, in_ring).code(), CC_SUCCESS);
    EXPECT_EQ(d.configure_endpoint(slot, 4, 2, 64, out_ring).code(), CC_SUCCESS);

    // Guest to socket.
    const std::string hello = "hello from the guest";
    for (size_t i = 0; i < hello.size(); i++) x.writel(out_buf + i, (uint8_t)hello[i]);
    std::vector<XhciTrb> ev = d.transfer(slot, 4, out_ring, 0, out_buf, (unsigned)hello.size());
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().code(), CC_SUCCESS);
    EXPECT_EQ(read_bytes(fd, hello.size()), hello);

    // Socket to guest: 100 bytes come back as 2 + 62, then 2 + 38.
    std::string from_host;
    for (int i = 0; i < 100; i++) from_host += (char)('A' + i % 26);
    ASSERT_EQ(write(fd, from_host.data(), from_host.size()), (ssize_t)from_host.size());
    std::string got;
    for (unsigned n = 0; n < 2; n++) {
        SCOPED_TRACE("IN packet " + std::to_string(n));
        ev = d.transfer(slot, 3, in_ring, n, in_buf, 64);
        for (int i = 0; i < 100000 && ev.empty(); i++) ev = d.events();
        ASSERT_FALSE(ev.empty());
        unsigned len = 64 - (ev.back().status & 0xffffff);
        EXPECT_EQ(ev.back().code(), n == 0 ? CC_SUCCESS : CC_SHORT_PACKET);
        EXPECT_EQ(len, n == 0 ? 64u : 40u);
        std::vector<uint8_t> b = x.read(in_buf, len);
        ASSERT_EQ(b.size(), len);
        EXPECT_EQ(b[0], 0xb1);
        EXPECT_EQ(b[1], 0);
        got.append(b.begin() + 2, b.end());
    }
    EXPECT_EQ(got, from_host);

    // The socket closes: the adapter leaves its port.
    close(fd);
    EXPECT_TRUE(wait_connect_status(x, false));
    // And comes back with the next connection.
    fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_connect_status(x, true));
    close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

// With "always-plugged" the adapter is on its port before anything
// connects to its socket; without a character device it cannot be made,
// and `-usbdevice braille` makes none (the engine has no braille back end).
TEST(UsbSerial, AlwaysPluggedAndRequiredCharacterDevice)
{
    char *dir = g_dir_make_tmp("usb-serial-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/s";
    {
        XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-serial,bus=usb.0,chardev=s0,always-plugged=on"},
                     "pc-q35-11.1", {"-chardev", "socket,id=s0,path=" + path + ",server=on,wait=off"});
        ASSERT_TRUE(x.connected());
        EXPECT_EQ(x.reg(kPortsc5) & 1, 1u);
    }
    int status = -1;
    std::string err;
    engine_run_batch({"-machine", "pc-q35-11.1", "-nodefaults", "-display", "none", "-device", "yavo-xhci,id=usb",
                      "-device", "usb-serial,bus=usb.0"},
                     "", &status, &err);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("Property chardev is required"), std::string::npos) << err;
    engine_run_batch({"-machine", "pc-i440fx-11.1", "-nodefaults", "-display", "none", "-usb", "-usbdevice", "braille"},
                     "", &status, &err);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("could not add USB device 'braille'"), std::string::npos) << err;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

}  // namespace
