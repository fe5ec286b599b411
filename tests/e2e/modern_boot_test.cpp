// The modern-x64 preset, created for software execution and given a port
// forward by `orvik network forward add`, boots the test CD through OVMF to the
// kit's Linux; `orvik reset` boots it again at once. Then: the screen capture
// shows the firmware's or the kernel's framebuffer, the guest's e1000 gets
// its lease from the user-mode NAT and reaches a listener on the host's
// loopback, which sends the guest's bytes back, `orvik input` moves the USB
// tablet, clicks and types on the PS/2 keyboard, a host client reaches the
// guest's listener through the forward, `orvik network disconnect` takes the
// guest's carrier down and `network connect` brings it and the forward
// back, the CD changed while running is
// seen by the guest, and `orvik shutdown` presses the ACPI power button,
// after which the guest powers the machine off (captures and keys sent
// meanwhile complete or fail cleanly) and its qcow2 disk is consistent and
// holds what the guest wrote.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "block/block_test_helpers.h"
#include "target/i386/whpx_host_probe.h"
#include "tests/e2e/preset_session.h"

namespace {

using orvik_e2e::Picture;

// The port the test CD's kernel command line names for the guest to reach.
// Below the kernel's ephemeral range (32768 up), so no client socket of
// another test on the host can be holding it.
constexpr uint16_t kGuestReachesPort = 28715;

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

// A free TCP port of the loopback, for a forward's host side.
uint16_t free_loopback_port() {
  const int fd = listen_loopback(0);
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

// The answer to TEXT sent from a fresh UDP socket of FROM (host order) to
// 127.0.0.1:PORT, tried once a second for up to 60 s ("" when none came).
std::string udp_echo(uint16_t port, uint32_t from, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(from);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  for (int i = 0; i < 60 && answer.empty(); ++i) {
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 1000) != 1) continue;
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The first line a TCP connection to 127.0.0.1:PORT brings ("" when the
// connection fails or closes first).
std::string first_line(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10 * 60 * 1000) != 1 || read(fd, &c, 1) != 1) break;
      line += c;
    }
  }
  close(fd);
  return line;
}

// 64 KiB of "Z" 2 MiB into the disk and the reset mark 1 MiB in, as the
// checks disk-pattern and reset-mark write them.
constexpr int64_t kPatternAt = 2 << 20, kMarkAt = 1 << 20;

// Checks the qcow2 image FILE with the engine's block layer: consistent,
// holding what the guest wrote.
void expect_flushed_image(const std::string& file) {
  test_main_ctx();
  bdrv_init();
  Error* err = nullptr;
  BlockBackend* blk = open_image_over_file(file, false, &err);
  ASSERT_NE(blk, nullptr) << (err ? error_get_pretty(err) : "");
  BdrvCheckResult r;
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(bdrv_check(blk_bs(blk), &r, BdrvCheckMode(0)), 0);
  EXPECT_EQ(r.corruptions, 0);
  EXPECT_EQ(r.leaks, 0);
  EXPECT_EQ(r.check_errors, 0);
  std::string pattern(65536, '\0'), mark(16, '\0');
  EXPECT_GE(blk_pread(blk, kPatternAt, pattern.size(), pattern.data()), 0);
  EXPECT_GE(blk_pread(blk, kMarkAt, mark.size(), mark.data()), 0);
  EXPECT_EQ(pattern, std::string(65536, 'Z'));
  EXPECT_EQ(mark, "ORVIK-RESET-MARK");
  blk_unref(blk);
}

class ModernBoot : public orvik_e2e::PresetSession {
 protected:
  // `network forward add` on the stopped machine: NAME's card (the preset's
  // single card, stored in the multi-card schema by the change) forwards
  // 127.0.0.1:HOST_PORT to the guest's TCP port 4722 (forward-listen).
  void forward_to_guest(const std::string& name, uint16_t host_port) {
    const Json::Value config = data({"show", name})["config"];
    const std::string rev = std::to_string(config["config_revision"].asUInt());
    Json::Value rule;
    rule["name"] = "guest listener";
    rule["protocol"] = "tcp";
    rule["host_port"] = host_port;
    rule["guest_port"] = 4722;
    rule["enabled"] = true;
    const Json::Value changed = data({"network", "forward", "add", name, "--revision", rev, "--file",
                                      write_document(name + "-forward.json", rule)});
    EXPECT_EQ(changed["schema_version"].asInt(), 2);
    const Json::Value rules = data({"network", "forward", "list", name});
    ASSERT_EQ(rules.size(), 1u) << rules.toStyledString();
    EXPECT_EQ(rules[0]["host_address"].asString(), "127.0.0.1");
    EXPECT_EQ(rules[0]["host_port"].asUInt(), host_port);
  }
};

TEST_F(ModernBoot, SoftwareExecutionBootsTheKitAndIsDrivenToShutdown) {
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  const int listener = listen_loopback(kGuestReachesPort);
  ASSERT_GE(listener, 0) << "port " << kGuestReachesPort << " of the loopback is taken";

  const std::string swap_cd = orvik_e2e::test_cd(&unavailable, "swap.iso");
  ASSERT_FALSE(swap_cd.empty()) << unavailable;

  Json::Value config = create_with_cd("vm1", "modern-x64", cd, {"--execution", "software"});
  EXPECT_EQ(config["execution"].asString(), "software");
  const uint16_t forwarded = free_loopback_port();
  forward_to_guest("vm1", forwarded);
  // And UDP: 127.0.0.1:ECHO to the guest's echo on UDP port 4722.
  const int udp_probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udp_probe, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
  socklen_t probe_size = sizeof probe;
  getsockname(udp_probe, reinterpret_cast<sockaddr*>(&probe), &probe_size);
  close(udp_probe);
  const uint16_t echo_port = ntohs(probe.sin_port);
  {
    Json::Value rule;
    rule["name"] = "guest echo";
    rule["protocol"] = "udp";
    rule["host_port"] = echo_port;
    rule["guest_port"] = 4722;
    rule["enabled"] = true;
    data({"network", "forward", "add", "vm1", "--revision", revision("vm1"), "--file",
          write_document("vm1-udp-forward.json", rule)});
  }
  std::string skip;
  start("vm1", config, "modern-x64", &skip);
  if (!skip.empty()) {
    close(listener);
    GTEST_SKIP() << skip;
  }
  // The first boot marks its disk and waits; the reset boots the guest
  // again at once, and the second boot finds the mark.
  ASSERT_TRUE(serial_marker(config, "ORVIK-RESET-WAITING")) << serial(config);
  data({"reset", "vm1"});
  ASSERT_TRUE(serial_marker(config, "ORVIK-KIT-READY", 2)) << serial(config);
  ASSERT_TRUE(serial_marker(config, "ORVIK-FACT reset-mark=seen")) << serial(config);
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

  // The forward that `network forward add` made reaches the guest's listener.
  ASSERT_TRUE(serial_marker(config, "ORVIK-FORWARD-LISTENING")) << serial(config);
  EXPECT_EQ(first_line(forwarded), "ORVIK-FORWARD-HELLO\n");
  // The UDP forward reaches the guest's echo; two host peers on the same
  // port of two loopback addresses each get their own answer.
  EXPECT_EQ(udp_echo(echo_port, INADDR_LOOPBACK, "one"), "echo:one");
  EXPECT_EQ(udp_echo(echo_port, 0x7F000002, "two"), "echo:two");

  // The card's cable out: the guest's e1000 loses its carrier. Back in:
  // the carrier returns and the forward, taken down with the link and added
  // again before it came up, reaches the guest's new listener.
  data({"network", "disconnect", "vm1", "--revision", revision("vm1")});
  ASSERT_TRUE(serial_marker(config, "ORVIK-LINK-DOWN")) << serial(config);
  const Json::Value unplugged = data({"show", "vm1"});
  EXPECT_EQ(unplugged["runtime"]["state"].asString(), "running");
  EXPECT_EQ(unplugged["config"]["network"]["interfaces"][0]["link_state"].asString(), "disconnected")
      << unplugged.toStyledString();
  EXPECT_EQ(first_line(forwarded), "") << "the forward outlived the link";
  data({"network", "connect", "vm1", "--revision", revision("vm1")});
  ASSERT_TRUE(serial_marker(config, "ORVIK-LINK-UP")) << serial(config);
  ASSERT_TRUE(serial_marker(config, "ORVIK-LINK-LISTENING")) << serial(config);
  EXPECT_EQ(first_line(forwarded), "ORVIK-LINK-HELLO\n");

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

  // The CD taken out and another put in while the guest runs: the guest
  // sees the drive empty, then reads the new CD's marker file.
  ASSERT_TRUE(serial_marker(config, "ORVIK-CD-CHANGE-WAITING")) << serial(config);
  data({"media", "eject", "vm1", "--device", "cd0", "--revision", revision("vm1")});
  ASSERT_TRUE(serial_marker(config, "ORVIK-CD-GONE")) << serial(config);
  data({"media", "attach", "vm1", "--device", "cd0", "--path", swap_cd, "--format", "raw", "--revision",
        revision("vm1")});
  ASSERT_TRUE(serial_marker(config, "ORVIK-FACT cd-marker=")) << serial(config);
  EXPECT_NE(serial(config).find("ORVIK-FACT cd-marker=ORVIK-SWAP-MARKER"), std::string::npos) << serial(config);

  ASSERT_TRUE(serial_marker(config, "ORVIK-POWER-BUTTON-WAITING")) << serial(config);
  const Json::Value shutdown = data({"shutdown", "vm1"});
  EXPECT_EQ(shutdown["accepted"].asBool(), true) << shutdown.toStyledString();
  // While the guest powers off, every capture and key either completes
  // (a whole picture) or fails with a clear error and writes nothing.
  size_t shots = 0;
  for (auto limit = std::chrono::steady_clock::now() + kHung; std::chrono::steady_clock::now() < limit;) {
    const std::filesystem::path shot = home_ / ("off-" + std::to_string(shots++) + ".png");
    const Json::Value captured = command({"screen", "capture", "vm1", "--output", shot.string()});
    if (captured["ok"].asBool()) {
      const Picture whole = orvik_e2e::read_png(shot);
      EXPECT_EQ(whole.width, captured["data"]["width"].asUInt()) << shot;
      EXPECT_EQ(whole.height, captured["data"]["height"].asUInt()) << shot;
    } else {
      EXPECT_FALSE(captured["error"]["message"].asString().empty()) << captured.toStyledString();
      EXPECT_FALSE(std::filesystem::exists(shot)) << captured.toStyledString();
    }
    const Json::Value typed = command({"input", "key", "vm1", "--key", "b"});
    if (!typed["ok"].asBool()) {
      EXPECT_FALSE(typed["error"]["message"].asString().empty()) << typed.toStyledString();
    }
    const std::string state = data({"show", "vm1"})["runtime"]["state"].asString();
    if (state == "stopped" || state == "failed") break;
  }
  EXPECT_EQ(wait_stopped("vm1"), "stopped") << orvik_e2e::read_text(vm_dir(config) / "runtime.json")
                                            << orvik_e2e::read_text(vm_dir(config) / "logs" / "engine.log")
                                            << orvik_e2e::read_text(vm_dir(config) / "logs" / "runtime.log");
  EXPECT_FALSE(listed_running("vm1"));
  // Nothing half-written beside the pictures.
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("off-", 0) == 0) {
        EXPECT_EQ(entry.path().extension(), ".png") << file;
    }
  }

  const std::string out = serial(config);
  for (const char* fact : {"ORVIK-FACT nat-driver=e1000", "ORVIK-FACT nat-ip=10.0.2.15", "ORVIK-FACT nat-echo=same",
                           "ORVIK-FACT power-button=pressed", "ORVIK-FACT disk-pattern=written", "ORVIK-KIT-DONE"}) {
    EXPECT_NE(out.find(fact), std::string::npos) << fact << "\n" << out;
  }
  EXPECT_EQ(out.find("ORVIK-KIT-ERROR"), std::string::npos) << out;

  // Stopped, the machine's screen and input give a clear error and no
  // picture is written.
  const Json::Value no_screen = error({"screen", "capture", "vm1", "--output", (home_ / "after.png").string()});
  EXPECT_FALSE(no_screen["code"].asString().empty()) << no_screen.toStyledString();
  EXPECT_FALSE(std::filesystem::exists(home_ / "after.png"));
  const Json::Value no_input = error({"input", "key", "vm1", "--key", "a"});
  EXPECT_FALSE(no_input["code"].asString().empty()) << no_input.toStyledString();

  // The shutdown left the disk consistent, holding what the guest wrote.
  const Json::Value stored = data({"show", "vm1"})["config"];
  std::string disk = stored["media"]["disk0"]["path"].asString();
  ASSERT_EQ(stored["media"]["disk0"]["format"].asString(), "qcow2") << stored.toStyledString();
  if (!std::filesystem::path(disk).is_absolute()) disk = (vm_dir(config) / disk).string();
  expect_flushed_image(disk);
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
  ASSERT_TRUE(started["ok"].asBool()) << started.toStyledString()
                                      << orvik_e2e::read_text(vm_dir(config) / "logs" / "engine.log");
  EXPECT_EQ(data({"show", "vm1"})["runtime"]["state"].asString(), "running");
  // The boot itself needs a hypervisor that runs the guest on hardware
  // virtualization; a host whose /dev/kvm emulates it would take hours.
  std::string slow;
  if (whpx_test::host_boots_guests_natively(&slow)) {
    ASSERT_TRUE(serial_marker(config, "ORVIK-KIT-READY")) << serial(config);
  }
  data({"poweroff", "vm1"});
  EXPECT_EQ(wait_stopped("vm1"), "stopped");
}

}  // namespace
