// The /node-frames socket's bounds against the real service with a scripted
// viewer behind it: the service (set up by the built orvik's `web enable`,
// then stopped) runs again in a child of this process that installs the
// scripted viewer, and testing/node_frames.py drives it as a browser would
// (python3-websocket). The scripted viewer checks the browser's messages
// with a real bridge; its screen and status follow the machine id's last
// digit: 0 a small screen redrawn every tick, 1 a status that grows past the
// bound, 2 a frame 8193 pixels wide, 3 a tick that fails outright, 4 a
// 1024 x 768 screen that changes everywhere every tick, 5 a small screen
// that came as a PNG of its own (another colour than its pixels).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "frontend/node/web_viewer.h"
#include "frontend/platform/display_png.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"
#include "frontend/web/web.h"

namespace orvik {
namespace {

Json::Value unreachable(const std::string&, const std::string&, const Json::Value&, const std::string&, int) {
  throw Error("NODE_UNREACHABLE", "scripted");
}

std::unique_ptr<NodePeerStream> no_stream(const NodeChannelAdmission&) {
  throw Error("NODE_UNREACHABLE", "scripted");
}

class ScriptedViewer final : public WebNodeViewer {
 public:
  explicit ScriptedViewer(const Json::Value& target)
      : checks_(target, unreachable, no_stream), target_(target), mode_(target["vm_id"].asString().back()) {}

  void receive(const Json::Value& message) override {
    checks_.receive(message);
    ++received_;
  }
  void tick() override {
    if (mode_ == '3') throw std::runtime_error("scripted failure");
    ++ticks_;
    auto next = std::make_shared<DisplayFrame>();
    next->width = mode_ == '2' ? 8193 : mode_ == '4' ? 1024 : 64;
    next->height = mode_ == '2' ? 100 : mode_ == '4' ? 768 : 48;
    next->frame_counter = ticks_;
    next->pixels.assign(static_cast<std::size_t>(next->width) * next->height * 4, 0);
    for (std::size_t i = 0; i < next->pixels.size(); i += 4) {
      next->pixels[i + 1] = static_cast<std::uint8_t>(ticks_);
      next->pixels[i] = static_cast<std::uint8_t>(i / 4 % next->width + ticks_);  // a picture that changes everywhere
    }
    if (mode_ == '5') {
      std::vector<std::uint8_t> other(next->pixels.size());
      for (std::size_t i = 0; i < other.size(); i += 4) other[i] = 3, other[i + 1] = 2, other[i + 2] = 1;
      next->png = encode_display_png(other, next->width, next->height, 0, 0, next->width, next->height);
    }
    frame_ = next;
  }
  Json::Value status() const override {
    Json::Value s = object({{"viewer_id", checks_.status()["viewer_id"]},
                            {"target", target_},
                            {"state", "connected"},
                            {"runtime_id", "run-" + std::string(32, 'c')},
                            {"has_frame", frame_ != nullptr},
                            {"received", received_}});
    if (mode_ == '1' && ticks_ > 20) s["padding"] = std::string(262144, 'p');
    return s;
  }
  std::shared_ptr<const DisplayFrame> frame() const override { return frame_; }
  void close() override { checks_.close(); }

 private:
  NodeWebViewer checks_;
  Json::Value target_;
  char mode_;
  std::uint64_t ticks_ = 0;
  Json::UInt received_ = 0;
  std::shared_ptr<const DisplayFrame> frame_;
};

// A loopback port nobody listens on at the moment.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

std::string exe() {
  const char* path = std::getenv("ORVIK_EXE");
  return path ? path : "orvik";
}

// The service with scripted viewers, in a child of this process, on a port
// of its own; the product's `web enable` made its settings and password.
class ScriptedService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (orvik_test::run_command("/usr/bin/python3 -c 'import websocket, PIL'").exit_code != 0) {
      GTEST_SKIP() << "python3-websocket and python3-pil are not installed";
    }
    port_ = free_port();
    ASSERT_EQ(orvik_test::run_command(exe() + " web enable --port " + port_).exit_code, 0);
    ASSERT_EQ(orvik_test::run_command(exe() + " web disable").exit_code, 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      set_web_node_viewers([](const Json::Value& target) { return std::make_shared<ScriptedViewer>(target); });
      ::_exit(web_main());
    }
  }
  void TearDown() override {
    if (child_ <= 0) return;
    orvik_test::run_command(exe() + " web disable");
    int status = 0;
    ::waitpid(child_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service did not stop in order";
  }
  // Runs a scenario of the checks' script against the service.
  orvik_test::CommandRun scenario(const std::string& name, const std::string& more = "") {
    return orvik_test::run_command("/usr/bin/python3 " ORVIK_NODE_FRAMES " " + name + " '" + exe() + "' " + port_ +
                                   more);
  }

  std::string port_;
  pid_t child_ = -1;
};

TEST_F(ScriptedService, NodeFramesBounds) {
  const orvik_test::CommandRun run = scenario("standin");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::printf("%s", run.output.c_str());  // the figures it measured
}

// Random messages; ORVIK_NODE_FRAMES_FUZZ_SECONDS makes the run longer and
// ORVIK_NODE_FRAMES_FUZZ_SEED replays one (every run prints its seed).
TEST_F(ScriptedService, NodeFramesRandomMessages) {
  const char* seconds = std::getenv("ORVIK_NODE_FRAMES_FUZZ_SECONDS");
  const char* seed = std::getenv("ORVIK_NODE_FRAMES_FUZZ_SEED");
  const orvik_test::CommandRun run = scenario("fuzz", std::string(" ") + (seconds ? seconds : "10") + " " +
                                                         (seed ? seed : std::to_string(std::random_device()())));
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The page's remote viewer in headless Chromium against a scripted stand-in
// of the socket (its checks of frames, control and shortcuts).
TEST(WebNodeViewerPage, AgainstAStandIn) {
  const orvik_test::CommandRun run =
      orvik_test::run_command("/usr/bin/python3 " ORVIK_NODE_FRAMES " page_standin '" + exe() + "'");
  if (run.exit_code == 77) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace orvik
