// `orvik view vm1` on computer A for the machine computer B serves: the
// command starts the native remote viewer and answers at once; the window
// appears on a private X server (Xvfb) under its own class and title.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // Close-on-exec: no program that another thread of the test starts
    // meanwhile keeps an end of the pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The server's own messages, for a failure to say why it gave no display.
    char log[] = "/tmp/orvik-xvfb-XXXXXX";
    const int log_fd = ::mkstemp(log);
    if (log_fd >= 0) log_ = log;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(fds[1], F_SETFD, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(log_fd >= 0 ? log_fd : null, 2);
      const std::string fd = std::to_string(fds[1]);
      // No reset when the last client leaves: a program connecting in that
      // moment (the window manager, just after a check of the test's) would
      // find its connection dropped.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-nolisten", "unix", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (log_fd >= 0) ::close(log_fd);
    // The server writes the number and its line end in two writes, and ends
    // when the second finds the pipe closed: the line is read whole.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (c == '\n' && !number.empty()) {
      display_ = ":" + std::to_string(std::atoi(number.c_str()));
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!log_.empty()) ::unlink(log_.c_str());
  }
  const std::string& display() const { return display_; }
  // What the server wrote to its standard error so far.
  std::string messages() const {
    std::ifstream f(log_);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string log_;
};

// A desktop on the private X server: a session bus with the accessibility
// bus behind it, and the openbox window manager, so that windows take the
// focus as on a user's desktop and AT-SPI reads them.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    if (display_.display().empty()) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])});
    ::close(fds[1]);
    std::string address;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The accessibility bus, started by the session bus, learns this display.
    std::string update = "dbus-update-activation-environment DISPLAY='" + display_.display() + "'";
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      if (const char* v = std::getenv(name)) update += std::string(" ") + name + "='" + v + "'";
    }
    orvik_node_test::shell_output(update);
    orvik_node_test::shell_output(
        "dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress");
    window_manager_ = spawn({"openbox", "--sm-disable"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);  // only against a hang
    while (std::chrono::steady_clock::now() < limit) {
      if (orvik_node_test::shell_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
          std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateDesktop() {
    for (pid_t pid : {window_manager_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool ready() const { return ready_; }
  std::string display_messages() const { return display_.messages(); }

 private:
  static pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  PrivateDisplay display_;
  pid_t bus_ = -1;
  pid_t window_manager_ = -1;
  bool ready_ = false;
};

class RemoteViewerWindow : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    if (shell_output("command -v Xvfb xdotool import").empty()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb gave no display:\n" << x_->messages();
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

  // The title names the machine and its node from the window's first
  // appearance, before the node's first record.
  const std::string window = "xdotool search --classname '^OrvikNodeViewer$' getwindowname";
  std::string first;
  for (int i = 0; i < 900 && (first = shell_output(window)).empty(); ++i) {  // bounded only against a hang
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(first, "orvik · vm1 · nodeB");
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
  // ORVIK_VIEWER_SHOTS=DIR keeps the window's picture.
  if (const char* shots = std::getenv("ORVIK_VIEWER_SHOTS")) {
    fs::copy_file(shot, fs::path(shots) / "node-viewer.png", fs::copy_options::overwrite_existing);
  }
  EXPECT_TRUE(fs::exists(log)) << log;
  // Its X window destroyed from outside, the viewer ends.
  shell_output("xdotool windowclose " + id);
  const std::string stat = "/proc/" + std::to_string(viewer_) + "/stat";
  EXPECT_TRUE(becomes("{ cut -d')' -f2 '" + stat + "' 2>/dev/null || echo ' Z'; } | cut -c2", "Z")) << "viewer alive";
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

// The window driven as a user drives it, on a desktop with a window
// manager and AT-SPI: B's vm1 reports its keyboard controller's bytes on
// its serial log ("ORVIK-MB-KEY xx", scan code set 1).
class RemoteViewerDesktop : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    if (shell_output("command -v Xvfb xdotool openbox dbus-daemon xmessage").empty() ||
        shell_output("/usr/bin/python3 -c 'import pyatspi' && echo yes") != "yes") {
      GTEST_SKIP() << "Xvfb, xdotool, openbox, dbus-daemon, xmessage or pyatspi missing";
    }
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // B's machine starts with no desktop to show a manager window on: the
    // viewer's window is the only one that can take the focus.
    ::unsetenv("DISPLAY");
    start_with_serial();
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
    ASSERT_TRUE(until([&] { return serial().find("ORVIK-MB-READY") != std::string::npos; })) << serial();
    desktop_ = std::make_unique<PrivateDesktop>();
    ASSERT_TRUE(desktop_->ready()) << "no window manager on " << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                                   << " (bus " << (std::getenv("DBUS_SESSION_BUS_ADDRESS") ? "up" : "down")
                                   << "); Xvfb said:\n" << desktop_->display_messages();
  }
  void TearDown() override {
    if (viewer_ > 0) ::kill(viewer_, SIGKILL);
    if (front_ > 0) ::kill(front_, SIGKILL);
    if (settings_daemon_ > 0) ::kill(settings_daemon_, SIGKILL);
    serving_.reset();
    ServedMachine::TearDown();
    desktop_.reset();
  }
  // Polls `done` (the bound only stops a hung test).
  template <typename F>
  bool until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string serial() {
    return orvik_cloud_test::slurp(b_.default_root() / "vms" / b_data({"show", "vm1"})["config"]["vm_id"].asString() /
                                   "logs" / "serial.log");
  }
  // The keyboard lines of the serial log after byte `start`.
  std::vector<std::string> keys(std::size_t start) {
    std::vector<std::string> out;
    const std::string log = serial();
    std::size_t at = log.find("ORVIK-MB-KEY ", std::min(start, log.size()));
    for (; at != std::string::npos; at = log.find("ORVIK-MB-KEY ", at + 1)) {
      out.push_back(log.substr(at + 13, log.find_first_of("\r\n", at) - at - 13));
    }
    return out;
  }
  // The viewer's own log on A.
  std::string viewer_log() {
    std::string out;
    const fs::path logs = a_.default_root().parent_path() / "logs";
    if (!fs::exists(logs)) return out;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.path().filename().string().rfind("node-viewer", 0) == 0) out += orvik_cloud_test::slurp(entry.path());
    }
    return out;
  }
  bool held() { return b_data({"show", "vm1"})["runtime"]["control"]["held"] == true; }
  // Starts the viewer of `name` once A's inventory lists it.
  void open_viewer(const std::string& name = "vm1") {
    orvik_cloud_test::ProgramRun r;
    for (int i = 0; i < 600; ++i) {
      r = a_.run({"view", name, "--json"});
      if (r.envelope["ok"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(r.envelope["ok"], true) << r.out;
    viewer_ = static_cast<pid_t>(r.envelope["data"]["viewer_pid"].asUInt());
    ASSERT_GT(viewer_, 0);
  }
  std::string probe(const std::string& command, const std::string& name = "") {
    const fs::path source = fs::path(ORVIK_CLOUD_SERVER).parent_path().parent_path().parent_path().parent_path();
    return shell_output("/usr/bin/python3 '" + (source / "frontend/node/testing/viewer_accessible.py").string() + "' '" +
                        (source / "tests/gui").string() + "' " + command + " " + std::to_string(viewer_) +
                        (name.empty() ? "" : " '" + name + "'"));
  }
  // The window as AT-SPI reads it: status, buttons, active, canvas.
  Json::Value state() {
    try {
      return decode(probe("state"));
    } catch (const Error&) {
      return Json::Value();
    }
  }
  bool status_is(const std::string& text) {
    return until([&] { return state()["status"] == text; });
  }
  void xdotool(const std::string& args) { shell_output("xdotool " + args); }

  std::unique_ptr<PrivateDesktop> desktop_;
  std::unique_ptr<Serving> serving_;
  pid_t viewer_ = -1;
  pid_t front_ = -1;
  pid_t settings_daemon_ = -1;
};

constexpr const char* kTake = "Control keyboard & mouse";
constexpr const char* kRelease = "Release control";
constexpr const char* kSendKeys = "Send keys";
constexpr const char* kControlling = "Connected · Controlling — F12 releases · F12";
constexpr const char* kViewing = "Connected · View only";

TEST_F(RemoteViewerDesktop, ClickControlsKeysReachTheGuestF12ReleasesAndShortcutsSendOnce) {
  open_viewer();
  // Control is offered once a frame is shown.
  ASSERT_TRUE(until([&] { return state()["buttons"][kSendKeys] == true; })) << encode(state());
  Json::Value s = state();
  EXPECT_EQ(s["status"], kViewing) << viewer_log();
  EXPECT_EQ(s["buttons"][kTake], true) << encode(s);
  EXPECT_EQ(s["buttons"][kRelease], false) << encode(s);
  EXPECT_EQ(s["buttons"][kSendKeys], true) << encode(s);
  const Json::Value c = s["canvas"];
  ASSERT_EQ(c.size(), 4u) << encode(s);
  const int cx = c[0].asInt() + c[2].asInt() / 2, cy = c[1].asInt() + c[3].asInt() / 2;
  const std::string window = "$(xdotool search --classname '^OrvikNodeViewer$' | head -1)";
  xdotool("windowactivate --sync " + window);
  xdotool("mousemove " + std::to_string(cx) + " " + std::to_string(cy));

  // A click on the picture takes control and reaches the guest as nothing.
  std::size_t start = serial().size();
  xdotool("click 1");
  ASSERT_TRUE(until([&] { return held(); })) << encode(state()) << viewer_log();
  ASSERT_TRUE(status_is(kControlling)) << encode(state());
  s = state();
  EXPECT_EQ(s["buttons"][kTake], false) << encode(s);
  EXPECT_EQ(s["buttons"][kRelease], true) << encode(s);
  xdotool("type a");
  ASSERT_TRUE(until([&] { return keys(start).size() >= 2; })) << serial();
  EXPECT_EQ(keys(start), (std::vector<std::string>{"1e", "9e"}));

  // A key held down: one make and one break, whatever the repeats.
  start = serial().size();
  xdotool("keydown b");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  xdotool("keyup b");
  ASSERT_TRUE(until([&] { return keys(start).size() >= 2; })) << serial();
  EXPECT_EQ(keys(start), (std::vector<std::string>{"30", "b0"}));

  // The pointer is confined to the frame rectangle (the guest's 720 x 400
  // text screen, fitted and centred in the canvas).
  const double scale = std::min(c[2].asDouble() / 720, c[3].asDouble() / 400);
  const int fw = int(720 * scale), fh = int(400 * scale);
  const int left = c[0].asInt() + (c[2].asInt() - fw) / 2, top = c[1].asInt() + (c[3].asInt() - fh) / 2;
  for (const char* corner : {"0 0", "5000 5000", "0 5000"}) {
    xdotool(std::string("mousemove ") + corner);
    const std::string where = shell_output("xdotool getmouselocation --shell");
    const int x = std::stoi(where.substr(where.find("X=") + 2)), y = std::stoi(where.substr(where.find("Y=") + 2));
    EXPECT_GE(x, left) << where;
    EXPECT_LT(x, left + fw) << where;
    EXPECT_GE(y, top) << where;
    EXPECT_LT(y, top + fh) << where;
  }

  // F12 gives control back and never reaches the guest.
  start = serial().size();
  xdotool("key F12");
  ASSERT_TRUE(until([&] { return !held(); })) << encode(state()) << viewer_log();
  ASSERT_TRUE(status_is(kViewing)) << encode(state());
  b_data({"input", "key", "vm1", "--key", "c"});
  ASSERT_TRUE(until([&] { return keys(start).size() >= 2; })) << serial();
  EXPECT_EQ(keys(start), (std::vector<std::string>{"2e", "ae"}));
  // The pointer is free again.
  xdotool("mousemove 0 0");
  EXPECT_EQ(shell_output("xdotool getmouselocation --shell | head -2"), "X=0\nY=0");

  // A guest shortcut while viewing: control taken, the chord sent once,
  // control given back when the input drained.
  start = serial().size();
  probe("press", kSendKeys);
  probe("menu", "Ctrl+Alt+Del");
  ASSERT_TRUE(until([&] {
    const std::vector<std::string> k = keys(start);
    return std::count(k.begin(), k.end(), "d3") > 0;
  })) << serial() << encode(state()) << viewer_log();
  ASSERT_TRUE(until([&] { return !held(); }));
  ASSERT_TRUE(status_is(kViewing)) << encode(state()) << viewer_log();
  const std::vector<std::string> k = keys(start);
  EXPECT_EQ(std::count(k.begin(), k.end(), "1d"), 1) << serial().substr(start);
  EXPECT_EQ(std::count(k.begin(), k.end(), "38"), 1) << serial().substr(start);
  EXPECT_EQ(std::count(k.begin(), k.end(), "53"), 1) << serial().substr(start);
  EXPECT_EQ(std::count(k.begin(), k.end(), "d3"), 1) << serial().substr(start);
}

// A root granted "view" only: no control offered. Granted again and
// refreshed, a shortcut chosen while another window is in front fails, and
// a click on the picture then brings the viewer in front and takes control.
TEST_F(RemoteViewerDesktop, ViewGrantOffersNoControlAndAnInactiveWindowSendsNoShortcut) {
  server_.control("POST", "/test/vmops/grant", object({{"role", "view"}}));
  open_viewer();
  ASSERT_TRUE(until([&] { return state()["status"] == kViewing && state()["buttons"][kSendKeys] == false; }))
      << encode(state());
  Json::Value s = state();
  EXPECT_EQ(s["buttons"][kTake], false) << encode(s);
  EXPECT_EQ(s["buttons"][kRelease], false) << encode(s);
  EXPECT_EQ(s["buttons"][kSendKeys], false) << encode(s);
  EXPECT_EQ(s["buttons"]["Refresh"], true) << encode(s);

  server_.control("POST", "/test/vmops/grant", object({{"role", "manager"}}));
  probe("press", "Refresh");
  ASSERT_TRUE(until([&] { return state()["buttons"][kSendKeys] == true; })) << encode(state());
  EXPECT_EQ(state()["buttons"][kTake], true);
  // Another window in front.
  front_ = ::fork();
  if (front_ == 0) {
    ::execlp("xmessage", "xmessage", "-geometry", "300x100+0+0", "in front", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(until([&] {
    return shell_output("xprop -id \"$(xdotool getactivewindow)\" WM_CLASS").find("Xmessage") != std::string::npos &&
           state()["active"] == false;
  })) << encode(state());
  probe("press", kSendKeys);
  probe("menu", "Ctrl+Alt+Del");
  ASSERT_TRUE(status_is(std::string(kViewing) + " · NODE_VIEW_INPUT_INACTIVE")) << encode(state());
  EXPECT_FALSE(held());

  // A click on the picture while the other window is in front activates the
  // viewer and takes control once the focus arrives: one click, not two.
  const Json::Value c = state()["canvas"];
  ASSERT_EQ(c.size(), 4u) << encode(state());
  xdotool("mousemove " + std::to_string(c[0].asInt() + c[2].asInt() / 2) + " " +
          std::to_string(c[1].asInt() + c[3].asInt() / 2));
  xdotool("click 1");
  ASSERT_TRUE(until([&] { return held(); })) << encode(state()) << viewer_log();
  ASSERT_TRUE(status_is(kControlling)) << encode(state()) << viewer_log();
  EXPECT_NE(shell_output("xprop -id \"$(xdotool getactivewindow)\" WM_CLASS").find("OrvikNodeViewer"),
            std::string::npos);
}

// The window in the desktop's appearance, direction and resolution: a dark
// desktop gives the dark surface, high contrast switched on while the
// window is open gives the theme's colours, in "ar" the first button sits
// at the right margin, and a new resolution scales the window's controls.
TEST_F(RemoteViewerDesktop, AppearanceAndDirectionFollowTheDesktop) {
  std::string config;
  for (const std::string& e : a_.env) {
    if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) config = e.substr(16);
  }
  ASSERT_FALSE(config.empty());
  const fs::path keyfile = fs::path(config) / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  const std::string interface = "[org/gnome/desktop/interface]\ntoolkit-accessibility=true\ncolor-scheme='prefer-dark'\n";
  orvik_cloud_test::spit(keyfile, interface);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  orvik_cloud_test::spit(a_.default_root().parent_path() / "ui-preferences.json", R"({"schema_version": 1, "locale": "ar"})");
  // The desktop's resolution, from its settings manager: 96 dpi first.
  const fs::path xsettings = a_.base / "xsettingsd.conf";
  orvik_cloud_test::spit(xsettings, "Xft/DPI " + std::to_string(96 * 1024) + "\n");
  settings_daemon_ = ::fork();
  if (settings_daemon_ == 0) {
    ::execlp("xsettingsd", "xsettingsd", "-c", xsettings.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  open_viewer();
  ::unsetenv("GSETTINGS_BACKEND");
  ASSERT_TRUE(until([&] { return state()["places"].size() == 4 && state()["canvas"].size() == 4; })) << encode(state());
  const Json::Value s = state();
  const Json::Value& first = s["places"][0];
  const Json::Value& canvas = s["canvas"];
  EXPECT_EQ(first[0].asInt() + first[2].asInt(), canvas[0].asInt() + canvas[2].asInt()) << encode(s);
  EXPECT_GT(first[0].asInt(), s["places"][1][0].asInt()) << encode(s);

  const fs::path shot = a_.base / "appearance.png";
  const std::string window = "\"$(xdotool search --classname '^OrvikNodeViewer$' | head -1)\"";
  const auto surface = [&] {
    return shell_output("xdotool windowraise " + window + " && import -window " + window + " '" + shot.string() +
                        "' && convert '" + shot.string() + "' -format '%[hex:p{6,6}]' info: | cut -c1-6 | tr a-f A-F");
  };
  EXPECT_TRUE(until([&] { return surface() == "17222E"; })) << surface();
  orvik_cloud_test::spit(keyfile, interface + "[org/gnome/desktop/a11y/interface]\nhigh-contrast=true\n");
  EXPECT_TRUE(until([&] {
    const std::string now = surface();
    return now.size() == 6 && now != "17222E" && now != "FFFFFF";
  })) << surface();

  // 144 dpi while open: the buttons grow by half.
  EXPECT_EQ(s["places"][0][3].asInt(), 34) << encode(s);
  orvik_cloud_test::spit(xsettings, "Xft/DPI " + std::to_string(144 * 1024) + "\n");
  ::kill(settings_daemon_, SIGHUP);
  EXPECT_TRUE(until([&] { return state()["places"][0][3].asInt() == 51; })) << encode(state());
}

// The canvas against B's own capture of the machine (the frame rectangle
// sampled to the nearest pixel, black around it), and one window that
// follows B's node through a stop and a Refresh, and the machine through a
// restart.
TEST_F(RemoteViewerDesktop, CanvasShowsTheMachineAndFollowsTheNodeAndTheMachine) {
  open_viewer();
  ASSERT_TRUE(status_is(kViewing)) << encode(state());
  const std::string window = "\"$(xdotool search --classname '^OrvikNodeViewer$' | head -1)\"";
  const fs::path capture = b_.base / "capture.png", shot = a_.base / "canvas.png";
  const fs::path expected = a_.base / "expected.png", shown = a_.base / "shown.png";
  const fs::path again = b_.base / "capture-again.png";
  b_data({"screen", "capture", "vm1", "--output", capture.string()});
  std::istringstream size(shell_output("identify -format '%w %h' '" + capture.string() + "'"));
  long frame_w = 0, frame_h = 0;
  size >> frame_w >> frame_h;
  ASSERT_GT(frame_w, 0);
  const Json::Value canvas = state()["canvas"];
  ASSERT_EQ(canvas.size(), 4u) << encode(state());
  const long cx = canvas[0].asInt(), cy = canvas[1].asInt(), cw = canvas[2].asInt(), ch = canvas[3].asInt();
  // The frame fitted into the canvas, centred.
  const double scale = std::min(double(ch) / frame_h, double(cw) / frame_w);
  const long w = std::max(1L, long(frame_w * scale)), h = std::max(1L, long(frame_h * scale));
  const long left = (cw - w) / 2, top = (ch - h) / 2;
  const auto geometry = [](long gw, long gh, long gx, long gy) {
    return std::to_string(gw) + "x" + std::to_string(gh) + "+" + std::to_string(gx) + "+" + std::to_string(gy);
  };
  // The guest's text screen can change (its cursor blinks): the
  // screenshot is taken between two captures and compared with both, the
  // viewer given a moment to show the frame of the first.
  const auto differing_from = [&](const fs::path& picture) {
    shell_output("convert '" + picture.string() + "' -sample " + std::to_string(w) + "x" + std::to_string(h) + "! '" +
                 expected.string() + "'");
    return std::atof(
        shell_output("compare -metric AE '" + expected.string() + "' '" + shown.string() + "' null: 2>&1").c_str());
  };
  double differing = -1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove(capture);
    fs::remove(again);
    b_data({"screen", "capture", "vm1", "--output", capture.string()});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shell_output("xdotool windowraise " + window + " && sleep 0.3 && import -window root -crop " +
                 geometry(cw, ch, cx, cy) + " +repage '" + shot.string() + "'");
    b_data({"screen", "capture", "vm1", "--output", again.string()});
    shell_output("convert '" + shot.string() + "' -crop " + geometry(w, h, left, top) + " +repage '" +
                 shown.string() + "'");
    differing = std::min(differing_from(capture), differing_from(again));
    if (differing <= double(w * h) / 100) break;
  }
  EXPECT_LE(differing, double(w * h) / 100) << differing << " of " << w * h << "; " << shot;
  // Black bars on the sides the frame leaves free.
  const auto brightest = [&](long gw, long gh, long gx, long gy) {
    return shell_output("convert '" + shot.string() + "' -crop " + geometry(gw, gh, gx, gy) +
                        " +repage -format '%[fx:maxima]' info:");
  };
  if (left > 0) {
    EXPECT_EQ(brightest(left, ch, 0, 0), "0") << shot;
  }
  if (top > 0) {
    EXPECT_EQ(brightest(cw, top, 0, 0), "0") << shot;
  }

  // B's node stops serving: the window says so with a code, and Refresh
  // connects again once B serves again.
  serving_->kill();
  ASSERT_TRUE(until([&] { return state()["status"].asString().rfind("Disconnected · View only · ", 0) == 0; }))
      << encode(state());
  serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve-again.out");
  ASSERT_TRUE(serving_->ready());
  // Presses Refresh until the window views the machine again.
  const auto refresh_until_viewing = [&] {
    return until([&] {
      if (state()["status"] == kViewing) return true;
      probe("press", "Refresh");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return false;
    });
  };
  ASSERT_TRUE(refresh_until_viewing()) << encode(state());

  // vm1 restarted on B (a new runtime): the same window follows it.
  const std::string runtime = b_data({"show", "vm1"})["runtime"]["runtime_id"].asString();
  b_data({"poweroff", "vm1"});
  b_data({"start", "vm1"});
  ASSERT_NE(b_data({"show", "vm1"})["runtime"]["runtime_id"].asString(), runtime);
  ASSERT_TRUE(refresh_until_viewing()) << encode(state());
  EXPECT_EQ(shell_output("xdotool search --classname '^OrvikNodeViewer$' | wc -l"), "1");
  EXPECT_EQ(::kill(viewer_, 0), 0);
}


// A machine with an absolute pointer (modern-x64's USB tablet): the
// picture's bottom-right pixel reaches the guest as the tablet's last
// position on both axes. The guest kit's desktop-input check prints the
// tablet's events in the block "tablet-events" on the serial log.
TEST_F(RemoteViewerDesktop, TheLastPixelReachesTheTabletAsItsLastPosition) {
  Json::Value config = b_data({"create", "vm2", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "64"});
  config["serial"] = true;
  config["network"]["mode"] = "off";
  orvik_cloud_test::spit(b_.base / "vm2.json", encode(config));
  config = b_data({"config", "apply", "vm2", "--file", (b_.base / "vm2.json").string(), "--revision",
                   config["config_revision"].asString()});
  config = b_data({"media", "attach", "vm2", "--device", "cd0", "--path", iso_.string(), "--format", "raw", "--revision",
                   config["config_revision"].asString()});
  // A disk that carries the CD's reset mark: its first check goes on at once.
  const fs::path disk = b_.base / "vm2-disk.raw";
  {
    std::ofstream out(disk, std::ios::binary);
    out.seekp(1 << 20);
    out << "ORVIK-RESET-MARK";
  }
  fs::resize_file(disk, 64 << 20);
  config = b_data({"media", "attach", "vm2", "--device", "disk0", "--path", disk.string(), "--format", "raw",
                   "--writable", "--revision", config["config_revision"].asString()});
  const fs::path log = b_.default_root() / "vms" / config["vm_id"].asString() / "logs" / "serial.log";
  const auto vm2_serial = [&] { return fs::exists(log) ? orvik_cloud_test::slurp(log) : std::string(); };
  struct PowerOff {
    orvik_node_test::Computer& b;
    ~PowerOff() { b.run({"poweroff", "vm2", "--json"}); }
  } power_off{b_};
  const orvik_cloud_test::ProgramRun started = b_.run({"start", "vm2", "--json"});
  if (started.envelope["ok"] != true && started.out.find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the engine lacks what modern-x64 needs: " << started.out;
  }
  ASSERT_EQ(started.envelope["ok"], true) << started.out;
  // The boot runs firmware and a kernel under the translator: the bound only stops a hung test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  while (vm2_serial().find("ORVIK-DESKTOP-INPUT-READY") == std::string::npos && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_NE(vm2_serial().find("ORVIK-DESKTOP-INPUT-READY"), std::string::npos) << vm2_serial();

  const orvik_cloud_test::ProgramRun info = a_.run({"screen", "info", "vm2", "--json"});
  ASSERT_EQ(info.envelope["ok"], true) << info.out;
  const long fw = info.envelope["data"]["width"].asInt(), fh = info.envelope["data"]["height"].asInt();
  open_viewer("vm2");
  if (HasFatalFailure()) return;
  // Control is offered once a frame is shown.
  ASSERT_TRUE(until([&] { return state()["buttons"][kSendKeys] == true; })) << encode(state());
  const Json::Value canvas = state()["canvas"];
  ASSERT_EQ(canvas.size(), 4u) << encode(state());
  const long cx = canvas[0].asInt(), cy = canvas[1].asInt(), cw = canvas[2].asInt(), ch = canvas[3].asInt();
  // One canvas pixel for each frame pixel or more: the last canvas pixel
  // of the picture then stands for the frame's last pixel.
  ASSERT_GE(cw, fw) << fw << "x" << fh << " in " << encode(canvas);
  ASSERT_GE(ch, fh) << fw << "x" << fh << " in " << encode(canvas);
  const double scale = std::min(double(ch) / fh, double(cw) / fw);
  const long w = std::max(1L, long(fw * scale)), h = std::max(1L, long(fh * scale));
  const long left = cx + (cw - w) / 2, top = cy + (ch - h) / 2;
  const auto ended = [&] { return vm2_serial().find("ORVIK-END tablet-events") != std::string::npos; };
  // An input event that waits more than a second behind the one before
  // (a busy host, a control renewal on its way) makes the viewer drop what
  // is queued and give control back: its status leaves "Controlling". Then
  // take control again and drive the same input again; what reached the
  // guest before is a prefix of it.
  for (int attempt = 0; attempt < 8 && !ended(); ++attempt) {
    // A click takes control once the window holds the input focus (the
    // window manager gives it a moment after the activation): click again
    // until it does.
    ASSERT_TRUE(until([&] {
      if (b_data({"show", "vm2"})["runtime"]["control"]["held"] == true && state()["status"] == kControlling) return true;
      xdotool("windowactivate --sync $(xdotool search --classname '^OrvikNodeViewer$' | head -1)");
      xdotool("mousemove " + std::to_string(left + w / 2) + " " + std::to_string(top + h / 2));
      xdotool("click 1");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return false;
    })) << encode(state());
    xdotool("mousemove " + std::to_string(left + w - 1) + " " + std::to_string(top + h - 1));
    xdotool("click 1");
    xdotool("type a");
    ASSERT_TRUE(until([&] { return ended() || state()["status"] != kControlling; })) << encode(state());
  }
  ASSERT_TRUE(ended()) << vm2_serial().substr(vm2_serial().size() > 3000 ? vm2_serial().size() - 3000 : 0);
  const std::string text = vm2_serial();
  const std::size_t begin = text.find("ORVIK-BEGIN tablet-events");
  const std::string events = text.substr(begin, text.find("ORVIK-END tablet-events") - begin);
  EXPECT_NE(events.find("3 0 32767"), std::string::npos) << events;
  EXPECT_NE(events.find("3 1 32767"), std::string::npos) << events;
}
}  // namespace
}  // namespace orvik
