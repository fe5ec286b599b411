// The viewer's panels on a running machine: the test CD's kernel reports
// every scan code on its serial port, so keys sent from the panels are read
// back there; screenshots are checked with pngcheck.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/capture_ui.h"
#include "frontend/ui/forms/input_ui.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;

namespace {

// Gives each test its own home, machine and scripted window. `boot` sets `name` and `vm`, which
// the serial helpers and TearDown depend on. TearDown stops the machine before the destructor of
// `home` removes the directory.
class ViewerPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home reads the executable's path from ORVIK_EXE and leaves it empty when the variable is
    // unset; the CD images are looked up relative to that path.
    ASSERT_FALSE(home.exe().empty());
    const fs::path iso_dir = fs::path(home.exe()).parent_path() / "tests" / "guest-kit" / "iso";
    if (!fs::exists(iso_dir / "boot.iso")) GTEST_SKIP() << "the test CD is not built (guest_iso target)";
    iso = iso_dir / "boot.iso";
    memtest = iso_dir / "memtest.iso";
  }
  void TearDown() override {
    // `name` is set only by `boot`, so a test skipped in SetUp has nothing to stop.
    if (!name.empty()) home.stop(name, vm);
  }
  // Creates and starts NAME from PRESET with its serial port on and the test CD in cd0.
  void boot(const std::string& preset) {
    // The machine is named after its preset. The name is stored before the first command, so
    // TearDown also tries to stop a machine whose setup failed halfway.
    name = preset;
    Json::Value config = home.data({"create", name, "--preset", preset, "--disk-mib", "0"});
    vm = config["vm_id"].asString();
    config["serial"] = true;
    write_file(home.base() / "config.json", orvik::encode(config));
    // `config` is replaced by each command's answer because the next command must pass the
    // revision it builds on: `create` supplies the one for `apply`, and `apply` the one for
    // `attach`.
    config = home.data({"config", "apply", name, "--file", (home.base() / "config.json").string(), "--revision",
                        config["config_revision"].asString()});
    config = home.data({"media", "attach", name, "--device", "cd0", "--path", iso.string(), "--format", "raw",
                        "--revision", config["config_revision"].asString()});
    Json::Value started = home.envelope({"start", name});
    ASSERT_TRUE(started["ok"].asBool()) << orvik::encode(started);
    // The tests send keys or open panels right after this, so it returns normally only once the
    // guest has written its ready line.
    ASSERT_TRUE(serial_has("ORVIK-MB-READY")) << serial();
  }
  // A log that does not exist yet reads as an empty string, so polling may begin before the guest
  // has written anything.
  std::string serial() const { return read_file(home.root() / "vms" / vm / "logs" / "serial.log"); }
  // Waits for TEXT on the serial log; only a hung guest reaches the limit.
  bool serial_has(const std::string& text, std::size_t count = 1) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < limit) {
      std::size_t n = 0;
      const std::string log = serial();
      // Counts from the start of the log on each round, so text written before the call counts as
      // well. Moving on by one character also counts overlapping matches.
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  Home home;
  std::string name;
  std::string vm;
  fs::path iso;
  fs::path memtest;
  orvik::forms_testing::ScriptedWindow window;
};

TEST_F(ViewerPanels, ScreenshotAndKeys) {
  boot("dos");
  // A screenshot to a path of the user's choice.
  const fs::path shot = home.base() / "shot.png";
  orvik::capture_ui::Editor capture;
  capture.vm = name;
  capture.context = home.root().string() + "\n" + name;
  capture.form = window.former();
  capture.choose = window.chooser();
  capture.confirm = window.confirmer();
  // The target path comes from this callback and not from the scripted file dialog, so no `pick`
  // is queued.
  capture.save_as = [&](const std::string& proposed) {
    EXPECT_EQ(proposed, "screenshot.png");
    return shot.string();
  };
  capture.run = process_runner(home);
  capture.journal = orvik::native_request_journal::local(home.root(), "recording-" + name);
  // The replies must be queued before `open`, which asks for them through the callbacks: capture,
  // the form with a custom location, then close.
  window.choose("capture");
  window.submit({{"location", "custom"}});
  window.close();
  capture.open();
  ASSERT_TRUE(fs::exists(shot)) << (window.forms.empty() ? "" : window.forms.back().title);
  EXPECT_EQ(home.tool({"/usr/bin/pngcheck", shot.string()}).status, 0);
  const Json::Value info = home.data({"screen", "info", name});
  // The size is compared from three sources: the JSON in the form's first field, the running
  // screen as `screen info` reports it, and the PNG itself, for which pngcheck -v prints "width x
  // height".
  const Json::Value saved = orvik::decode(window.last_form("Save screenshot")->fields[0].value);
  EXPECT_EQ(saved["width"], info["width"]);
  EXPECT_EQ(saved["height"], info["height"]);
  EXPECT_NE(home.tool({"/usr/bin/pngcheck", "-v", shot.string()}).out.find(
                info["width"].asString() + " x " + info["height"].asString()),
            std::string::npos);

  // The send-keys dialog: ctrl, alt and delete pressed and let go, no session left.
  window.submit({{"key", "ctrl+alt+delete"}});
  orvik::input_ui::send_shortcut(name, window.former(), process_runner(home));
  ASSERT_TRUE(window.forms.back().submitted) << window.forms.back().errors[0];
  // In scan code set 1 a release is the press code plus 0x80: delete is 53 and d3, ctrl 1d and 9d,
  // alt 38 and b8.
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY d3")) << serial();
  for (const char* code : {"1d", "38", "53", "9d", "b8"}) {
    EXPECT_NE(serial().find(std::string("ORVIK-MB-KEY ") + code), std::string::npos) << code;
  }
  // Opening a session as another owner shows that the shortcut left none behind. It is closed
  // again so that the panel below starts without it.
  Json::Value other = home.envelope({"control", "open", name, "--owner-kind", "cli"});
  ASSERT_TRUE(other["ok"].asBool()) << orvik::encode(other);
  home.orvik({"control", "close", name, "--session-id", other["data"]["session_id"].asString(), "--epoch",
              other["data"]["epoch"].asString()});

  // The input panel: shift held, then the panel closed; the break code follows.
  Json::Value session;
  orvik::input_ui::Editor input;
  input.vm = name;
  input.context = home.root().string() + "\n" + name;
  input.form = window.former();
  input.choose = window.chooser();
  auto plain = process_runner(home);
  // While a session is held, the panel's commands carry its id and epoch. `acquire` and `release`
  // call `plain` directly, so the close command names them only once.
  input.run = [&](std::vector<std::string> argv) {
    if (!session.isNull()) {
      argv.insert(argv.end(), {"--session-id", session["session_id"].asString(), "--epoch", session["epoch"].asString()});
    }
    return plain(argv);
  };
  input.has_control = [&] { return !session.isNull(); };
  input.acquire = [&] { session = plain({"control", "open", name, "--owner-kind", "sdl"}); };
  input.release = [&] {
    if (session.isNull()) return;
    // The session is cleared before the close command is sent, so `has_control` is already false
    // and a repeated release returns at once, even if closing throws. The copy keeps the id and
    // epoch for the command.
    Json::Value s = session;
    session = Json::Value();
    plain({"control", "close", name, "--session-id", s["session_id"].asString(), "--epoch", s["epoch"].asString()});
  };
  // Marks where the panel's own output begins, so the order check below ignores codes from the
  // shortcut.
  const std::size_t before = serial().size();
  window.choose("take");
  window.choose("key");
  // Only the press is scripted. No step lets shift go, so its release code aa (2a plus 0x80) has
  // to come from closing the panel.
  window.submit({{"action", "key-down"}, {"key", "shift"}});
  window.close();
  input.open();
  EXPECT_TRUE(window.forms.back().submitted) << window.forms.back().errors[0];
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY aa")) << serial();
  const std::string after = serial().substr(before);
  // If the press were missing, `find` would return npos, the largest value, and the comparison
  // would fail as well.
  EXPECT_LT(after.find("ORVIK-MB-KEY 2a"), after.find("ORVIK-MB-KEY aa")) << after;
  EXPECT_TRUE(session.isNull());
}

// A recording started and stopped from the panel: the file it names is a
// fragmented MP4 of the form's canvas and rate.
TEST_F(ViewerPanels, RecordingFromThePanel) {
  boot("dos");
  const fs::path out = home.base() / "panel.mp4";
  orvik::capture_ui::Editor capture;
  capture.vm = name;
  capture.context = home.root().string() + "\n" + name;
  capture.form = window.former();
  capture.choose = window.chooser();
  capture.confirm = window.confirmer();
  capture.run = process_runner(home);
  capture.journal = orvik::native_request_journal::local(home.root(), "recording-" + name);
  // Waits for the recorder's status; only a hung recorder reaches the limit.
  auto until = [&](const std::function<bool(const Json::Value&)>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // The status is fetched before the first test of the limit, and the result is the condition on
    // the last status read, so running out of time gives false.
    Json::Value status = home.data({"record", "status", name});
    while (!condition(status) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = home.data({"record", "status", name});
    }
    return condition(status);
  };
  bool recorded = false;
  bool completed = false;
  window.choose("start");
  window.submit({{"location", "custom"}, {"output", out.string()}});
  // Runs inside `capture.open()` while the page waits for its answer. More than 30 frames at 30
  // per second is over one second of video. "stop" is returned even after a timeout, so the
  // recording is still ended; the flag carries the result out because ASSERT macros need a
  // function returning void.
  window.decide([&](const orvik::native_list::Page&) -> std::optional<orvik::native_list::Choice> {
    recorded = until([](const Json::Value& s) { return s["frames_written"].asUInt64() > 30; });
    return orvik::native_list::Choice{"stop", ""};
  });
  window.decide([&](const orvik::native_list::Page&) -> std::optional<orvik::native_list::Choice> {
    completed = until([](const Json::Value& s) { return s["state"] == "completed"; });
    return std::nullopt;
  });
  capture.open();
  // The streamed message is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  ASSERT_TRUE(recorded) << orvik::encode(home.data({"record", "status", name}));
  ASSERT_TRUE(completed) << orvik::encode(home.data({"record", "status", name}));
  EXPECT_TRUE(capture.journal.pending().isNull()) << "the start's request is settled";
  const auto* started = window.last_form("Recording status");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(orvik::decode(started->fields[0].value)["path"], out.string());

  const auto probe = home.tool({"/usr/bin/ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                                out.string()});
  ASSERT_EQ(probe.status, 0) << probe.out;
  const Json::Value info = orvik::decode(probe.out);
  ASSERT_EQ(info["streams"].size(), 1u) << probe.out;
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  // The script changes only the location and the output path, so the size and rate are the values
  // the form itself proposes.
  EXPECT_EQ(info["streams"][0]["width"], 1920);
  EXPECT_EQ(info["streams"][0]["height"], 1080);
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], "30/1");
  EXPECT_NE(info["format"]["format_name"].asString().find("mp4"), std::string::npos);
  // Fragmented: the movie header announces fragments and they follow it.
  const std::string bytes = read_file(out);
  EXPECT_NE(bytes.find("mvex"), std::string::npos);
  EXPECT_NE(bytes.find("moof"), std::string::npos);
  // Decodes the whole file and discards the result. ffmpeg can report decoding errors and still
  // exit with 0, so its error output must be empty too.
  const auto decoded = home.tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
}

TEST_F(ViewerPanels, StoragePageOfARunningMachine) {
  boot("win9x");
  auto editor = std::make_unique<orvik::machine_ui::Editor>(
      home.root(), vm, window.former(), process_runner(home), window.confirmer(), window.chooser(), window.filer(),
      &orvik::catalog_choices, orvik::native_request_journal::local(home.root(), vm), nullptr);
  // Choices, answers and files are queued separately; they are interleaved here only to read like
  // the session. Without the queued answer the confirmation would get "no".
  window.choose("eject", "cd0");
  window.answer(true);
  window.choose("attach", "cd0");
  window.pick(memtest.string());
  window.submit();
  window.close();
  editor->storage();
  EXPECT_TRUE(window.script_errors.empty()) << window.script_errors[0];
  // The first recorded page is a copy from before the eject, so the checks below describe the
  // machine with the boot CD still attached.
  const auto& page = window.pages.at(0);
  for (const auto& a : page.actions) {
    if (a.id == "attach") {
      std::vector<std::string> removable;
      for (const auto& row : page.rows) {
        if (row.key != "disk0") removable.push_back(row.key);
      }
      // `attach` must be offered for each row except disk0, in the order of the rows, since the
      // vectors are compared element by element.
      EXPECT_EQ(*a.row_keys, removable);
    }
    if (a.id == "add" || a.id == "edit" || a.id == "remove" || a.id == "create") {
      EXPECT_EQ(a.reason, "Stop the virtual machine to edit its network configuration.") << a.id;
    }
    if (a.id == "create") {
      EXPECT_TRUE(a.row_keys->empty());
    }
  }
  EXPECT_EQ(home.data({"show", name})["config"]["media"]["cd0"]["path"], memtest.string());
  // The reset makes the guest boot again, now from the exchanged CD. Its serial output then shows
  // that the running machine uses the new disc, which the stored path alone would not prove.
  ASSERT_TRUE(home.data({"reset", name}).isObject());
  EXPECT_TRUE(serial_has("Memtest86+")) << serial();
}

}  // namespace
