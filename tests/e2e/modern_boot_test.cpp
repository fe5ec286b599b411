// The modern-x64 preset, created for software execution, boots the test CD
// through OVMF to the kit's Linux. In the same boot: the screen capture
// shows the firmware's or the kernel's framebuffer, the guest's e1000 gets
// its lease from the user-mode NAT and reaches a listener on the host's
// loopback, which sends the guest's bytes back, `orvik input` moves the USB
// tablet, clicks and types on the PS/2 keyboard, and `orvik shutdown`
// presses the ACPI power button, after which the guest powers the machine
// off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/preset_session.h"

namespace {

using orvik_e2e::Picture;

// The port the test CD's kernel command line names for the guest to reach.
constexpr uint16_t kGuestReachesPort = 47815;

// A listening TCP socket on 127.0.0.1:PORT (0: any port); -1 on failure.
int listen_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection on LISTENER, reads SIZE bytes from it, sends
// them back and closes it; returns what it read. The limits only guard
// against a guest that never comes.
std::string echo_once(int listener, size_t size) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10 * 60 * 1000) != 1) return "";
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string data;
  char buf[65536];
  while (data.size() < size) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 10 * 60 * 1000) != 1) break;
    const ssize_t n = read(fd, buf, std::min(sizeof buf, size - data.size()));
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = write(fd, data.data() + sent, data.size() - sent);
    if (n <= 0) break;
    sent += size_t(n);
  }
  close(fd);
  return data;
}

class ModernBoot : public orvik_e2e::PresetSession {};

TEST_F(ModernBoot, SoftwareExecutionBootsTheKitAndIsDrivenToShutdown) {
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  const int listener = listen_loopback(kGuestReachesPort);
  ASSERT_GE(listener, 0) << "port " << kGuestReachesPort << " of the loopback is taken";

  Json::Value config = create_with_cd("vm1", "modern-x64", cd, {"--execution", "software"});
  EXPECT_EQ(config["execution"].asString(), "software");
  std::string skip;
  start("vm1", config, "modern-x64", &skip);
  if (!skip.empty()) {
    close(listener);
    GTEST_SKIP() << skip;
  }
  ASSERT_TRUE(serial_marker(config, "ORVIK-KIT-READY")) << serial(config);
  EXPECT_NE(serial(config).find("ORVIK-GRUB-EFI"), std::string::npos) << serial(config);
  const Json::Value shown = data({"show", "vm1"});
  EXPECT_EQ(shown["runtime"]["state"].asString(), "running") << shown.toStyledString();
  EXPECT_TRUE(listed_running("vm1"));

  // The framebuffer of OVMF's or the kernel's console, with something on it.
  const Json::Value info = data({"screen", "info", "vm1"});
  EXPECT_EQ(info["absolute_input"].asBool(), true);
  const Picture picture = capture("vm1", "screen.png");
  EXPECT_GE(picture.width, 640u);
  EXPECT_GE(picture.height, 480u);
  EXPECT_GT(picture.lit(0, picture.height), 100u) << "the screen is blank";

  // The guest's bytes through the NAT to the host's loopback and back.
  EXPECT_EQ(echo_once(listener, 65536).size(), 65536u) << serial(config);
  close(listener);

  // The tablet's absolute move arrives scaled to its 0..32767 range from
  // the frame's size, then a left click; "a" through the PS/2 keyboard.
  ASSERT_TRUE(serial_marker(config, "ORVIK-DESKTOP-INPUT-READY")) << serial(config);
  const Json::Value frame = data({"screen", "info", "vm1"});
  const unsigned width = frame["width"].asUInt(), height = frame["height"].asUInt();
  ASSERT_GT(height, 1u);
  const unsigned y = height / 2;
  data({"input", "move", "vm1", "--mode", "absolute", "--x", std::to_string(width - 1), "--y", std::to_string(y)});
  data({"input", "button", "vm1", "--button", "left"});
  data({"input", "key", "vm1", "--key", "a"});
  ASSERT_TRUE(serial_marker(config, "ORVIK-END tablet-events")) << serial(config);
  const std::string events = serial(config);
  const std::string tablet = events.substr(events.find("ORVIK-BEGIN tablet-events"));
  EXPECT_NE(tablet.find("3 0 32767\r\n"), std::string::npos) << tablet;
  EXPECT_NE(tablet.find("3 1 " + std::to_string(y * 32767 / (height - 1)) + "\r\n"), std::string::npos) << tablet;
  EXPECT_LT(tablet.find("1 272 1"), tablet.find("1 272 0")) << tablet;
  const std::string keys = events.substr(events.find("ORVIK-BEGIN kbd-events"));
  EXPECT_LT(keys.find("1 30 1"), keys.find("1 30 0")) << keys;

  ASSERT_TRUE(serial_marker(config, "ORVIK-POWER-BUTTON-WAITING")) << serial(config);
  const Json::Value shutdown = data({"shutdown", "vm1"});
  EXPECT_EQ(shutdown["accepted"].asBool(), true) << shutdown.toStyledString();
  EXPECT_EQ(wait_stopped("vm1"), "stopped");
  EXPECT_FALSE(listed_running("vm1"));

  const std::string out = serial(config);
  for (const char* fact : {"ORVIK-FACT nat-driver=e1000", "ORVIK-FACT nat-ip=10.0.2.15", "ORVIK-FACT nat-echo=same",
                           "ORVIK-FACT power-button=pressed", "ORVIK-KIT-DONE"}) {
    EXPECT_NE(out.find(fact), std::string::npos) << fact << "\n" << out;
  }
  EXPECT_EQ(out.find("ORVIK-KIT-ERROR"), std::string::npos) << out;
}

// The preset as created asks for hardware execution: where the host has a
// usable /dev/kvm it boots the kit; elsewhere the start is refused without
// falling back to the translator, and nothing runs.
TEST_F(ModernBoot, RequiredExecutionBootsUnderKvmOrIsRefused) {
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  const Json::Value config = create_with_cd("vm1", "modern-x64", cd);
  EXPECT_EQ(config["execution"].asString(), "required");
  const int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm >= 0) close(kvm);
  const Json::Value started = command({"start", "vm1"});
  if (kvm < 0) {
    ASSERT_FALSE(started["ok"].asBool()) << started.toStyledString();
    EXPECT_EQ(started["error"]["code"].asString(), "ACCEL_UNAVAILABLE");
    EXPECT_EQ(started["error"]["message"].asString(), "whpx initialization failed; no software fallback performed");
    EXPECT_EQ(data({"show", "vm1"})["runtime"]["state"].asString(), "stopped");
    EXPECT_FALSE(listed_running("vm1"));
    EXPECT_FALSE(std::filesystem::exists(vm_dir(config) / "runtime.json"));
    return;
  }
  ASSERT_TRUE(started["ok"].asBool()) << started.toStyledString();
  ASSERT_TRUE(serial_marker(config, "ORVIK-KIT-READY")) << serial(config);
  data({"poweroff", "vm1"});
  EXPECT_EQ(wait_stopped("vm1"), "stopped");
}

}  // namespace
