// `orvik view vm1` on computer A for the machine computer B serves: the
// command starts the native remote viewer and answers at once; the window
// appears on a private X server (Xvfb) under its own class and title.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_node_test::Serving;

using orvik_node_test::shell_output;

// A private X server for this test, its display in DISPLAY: reachable only
// through its abstract socket, inside this test's own network namespace.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-nolisten", "unix", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[32] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    if (n > 0) {
      display_ = ":" + std::to_string(std::atoi(buffer));
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class RemoteViewerWindow : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    if (shell_output("command -v Xvfb xdotool import").empty()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(x_->display().empty());
    b_data({"start", "vm1"});
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
  }
  void TearDown() override {
    if (viewer_ > 0) ::kill(viewer_, SIGKILL);
    serving_.reset();
    ServedMachine::TearDown();
    x_.reset();
  }
  // Waits for `line`'s output to be `expected` (bounded only against a hang).
  bool becomes(const std::string& line, const std::string& expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < limit) {
      if (shell_output(line) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<PrivateDisplay> x_;
  std::unique_ptr<Serving> serving_;
  pid_t viewer_ = -1;
};

TEST_F(RemoteViewerWindow, ViewOpensTheNativeRemoteViewer) {
  orvik_cloud_test::ProgramRun r;
  for (int i = 0; i < 600; ++i) {  // until A's inventory lists the machine of B
    r = a_.run({"view", "vm1", "--json"});
    if (r.envelope["ok"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.envelope["ok"], true) << r.out;
  const Json::Value& d = r.envelope["data"];
  viewer_ = static_cast<pid_t>(d["viewer_pid"].asUInt());
  EXPECT_GT(viewer_, 0);
  EXPECT_EQ(d["mode"], "read_only");
  EXPECT_EQ(d["viewer"], "sdl");
  EXPECT_EQ(d["connection_state"], "connecting");
  EXPECT_EQ(d["target"]["node_id"].asString().rfind("node-", 0), 0u);

  const std::string window = "xdotool search --classname '^OrvikNodeViewer$' getwindowname";
  ASSERT_TRUE(becomes(window, "orvik · vm1 · nodeB")) << shell_output(window);
  const fs::path shot = a_.base / "viewer.png";
  const fs::path log = a_.default_root().parent_path() / "logs";
  // The canvas shows a frame once it came: wait for some bright pixel in
  // it (the window raised first: an X server without a compositor keeps no
  // pixels of a covered window).
  const std::string id = "\"$(xdotool search --classname '^OrvikNodeViewer$' | head -1)\"";
  EXPECT_TRUE(becomes("xdotool windowraise " + id + " && sleep 0.2 && import -window " + id + " '" +
                          shot.string() + "' && convert '" + shot.string() +
                          "' -crop 1076x500+12+200 -format '%[fx:maxima.r>0.2]' info:",
                      "1"))
      << shot;
  EXPECT_TRUE(fs::exists(log)) << log;
}

// `--viewer web`: the system browser (a BROWSER script of the test) gets
// the machine's page of A's browser gateway.
TEST_F(RemoteViewerWindow, WebViewerOpensTheMachinesPage) {
  const fs::path opened = a_.base / "opened.txt";
  const fs::path browser = a_.base / "browser.sh";
  orvik_cloud_test::spit(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  ::setenv("BROWSER", browser.c_str(), 1);
  ::unsetenv("DISPLAY");  // the opener asks no desktop's handlers
  orvik_cloud_test::ProgramRun r;
  for (int i = 0; i < 600; ++i) {  // until A's inventory lists the machine of B
    r = a_.run({"view", "vm1", "--viewer", "web", "--json"});
    if (r.envelope["ok"] == true || r.envelope["error"]["code"] != "NOT_FOUND") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  a_.run({"web", "disable", "--json"});
  ASSERT_EQ(r.envelope["ok"], true) << r.out;
  const Json::Value& d = r.envelope["data"];
  const Json::Value& t = d["target"];
  const std::string tail = "#node/" + t["node_id"].asString() + "/" + t["vm_id"].asString() + "/" +
                           t["root_id"].asString() + "/1";
  EXPECT_EQ(d["viewer"], "web");
  EXPECT_EQ(d["mode"], "read_only");
  EXPECT_EQ(d["connection_state"], "connecting");
  EXPECT_EQ(d["password_command"], "orvik web password show");
  const std::string url = d["url"].asString();
  ASSERT_GT(url.size(), tail.size());
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
  EXPECT_TRUE(becomes("cat '" + opened.string() + "'", url));
}

}  // namespace
}  // namespace orvik
