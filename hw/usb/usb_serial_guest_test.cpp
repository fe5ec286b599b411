// The guest kernel with a usb-serial adapter behind the xHCI on a socket
// character device that connects to the test: ftdi_sio makes ttyUSB0, a
// line the guest writes to it reaches the socket, and a line the test sends
// back is read by the guest. A usb-audio speaker on the same controller
// gets its playback device from snd-usb-audio, in stereo at 48 kHz, and
// the wacom driver takes a usb-wacom-tablet: a pen touch at the corner of
// the console reaches its event device on the tablet's 5040x3780 scale.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "hw/usb/usb_guest_util.h"

namespace {

TEST(UsbGuest, FtdiSerialCarriesBytesBothWays)
{
    USB_GUEST_Q35_OR_SKIP(machine, kit);
    char *dir = g_dir_make_tmp("usb-serial-guest-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/serial.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    int conn = -1;
    std::string from_guest;
    bool answered = false;
    // Takes the engine's connection and what came on it so far.
    auto drain = [&] {
        if (conn < 0) {
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        char buf[256];
        ssize_t n;
        while (conn >= 0 && (n = read(conn, buf, sizeof(buf))) > 0) {
            from_guest.append(buf, (size_t)n);
        }
    };
    GuestKitBoot boot{machine,
                      {"-chardev", "socket,id=s0,path=" + path, "-device", "yavo-xhci,id=usb",
                       "-device", "usb-serial,bus=usb.0,chardev=s0",
                       "-audiodev", "none,id=snd", "-device", "usb-audio,bus=usb.0,audiodev=snd",
                       "-device", "usb-wacom-tablet,bus=usb.0"},
                      "usbcore.autosuspend=-1 orvik.check=usb-serial,usb-audio,usb-wacom",
                      "ORVIK-KIT-DONE"};
    // The wacom driver switches the tablet to its pen mode some time after
    // binding; the pen's handler exists from then on. The check says
    // "ORVIK-WACOM-WAIT" until it has read the touch: each time, the
    // test offers the touch again until the engine takes it, and releases
    // it once the guest has seen it.
    bool negotiated = false, touched = false, released = false;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        drain();
        if (!negotiated && serial.find("ORVIK-WACOM-WAIT") != std::string::npos) {
            negotiated = true;
            engine.send(R"({"execute": "ymp_capabilities"})");
            engine.send(R"({"execute": "query-status", "id": "wacom-sync"})");
            for (int guard = 0; guard < 16; guard++) {
                std::string l = engine.line();
                if (l.empty() || l.find("wacom-sync") != std::string::npos) break;
            }
        }
        if (!touched && negotiated) {
            std::string r = engine.request(
                R"({"execute": "input-send-event", "arguments": {"events": [)"
                R"({"type": "abs", "data": {"axis": "x", "value": 32767}},)"
                R"({"type": "abs", "data": {"axis": "y", "value": 32767}},)"
                R"({"type": "btn", "data": {"down": true, "button": "left"}}]}})");
            touched = r.find("\"return\"") != std::string::npos;
        }
        if (!released && serial.find("ORVIK-WACOM-DOWN") != std::string::npos) {
            engine.request(R"({"execute": "input-send-event", "arguments": {"events": [)"
                           R"({"type": "btn", "data": {"down": false, "button": "left"}}]}})");
            released = true;
        }
        if (!answered && conn >= 0 && serial.find("ORVIK-USB-SERIAL-READY") != std::string::npos) {
            answered = true;
            const char line[] = "ORVIK-HOST-TO-GUEST\n";
            EXPECT_EQ(write(conn, line, sizeof(line) - 1), (ssize_t)(sizeof(line) - 1));
        }
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_TRUE(answered) << f.tail();
    EXPECT_EQ(f.fact("usb-serial-driver"), "ftdi_sio") << f.tail();
    EXPECT_EQ(f.fact("usb-serial-read"), "ORVIK-HOST-TO-GUEST") << f.tail();
    // The guest's line was written before it read ours.
    drain();
    EXPECT_NE(from_guest.find("ORVIK-GUEST-TO-HOST\n"), std::string::npos) << from_guest;
    EXPECT_EQ(f.fact("usb-audio-driver"), "snd-usb-audio") << f.tail();
    EXPECT_NE(f.fact("usb-audio-playback"), "") << f.tail();
    std::string stream = f.section_text("usb-audio-stream");
    for (const char *want : {"Playback:", "Format: S16_LE", "Channels: 2", "Rates: 48000"}) {
        EXPECT_NE(stream.find(want), std::string::npos) << want << "\n" << f.tail();
    }
    EXPECT_EQ(f.fact("usb-wacom-driver"), "wacom") << f.tail();
    std::vector<std::string> pen = f.sections["wacom-events"];
    for (const char *want : {"3 0 5040", "3 1 3780", "1 330 1", "1 330 0"}) {
        EXPECT_NE(std::find(pen.begin(), pen.end(), want), pen.end()) << want << "\n" << f.tail();
    }
    if (conn >= 0) close(conn);
    close(listener);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

}  // namespace
