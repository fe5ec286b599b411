// Guests that misbehave, as a user meets them: one that floods its serial
// port while the supervisor keeps answering and powers it off, and a CD
// that does not boot, where the firmware shows its text and the machine
// still runs, answers and powers off, leaving nothing behind. Then the
// machine's screen as the front end captures it against the engine's own
// screen dump, and captures, screen queries and keys that are in flight
// when the machine is powered off or its engine is killed.
#include <signal.h>

#include <atomic>

#include "system/engine_test_util.h"
#include "tests/e2e/preset_session.h"

namespace {

class PresetFault : public orvik_e2e::PresetSession {
 protected:
  // NAME is stopped, its engine gone and its last runtime record says
  // the run ended stopped.
  void expect_nothing_running(const std::string& name, const Json::Value& config, pid_t engine) {
    EXPECT_EQ(wait_stopped(name), "stopped");
    EXPECT_FALSE(listed_running(name));
    const Json::Value record = orvik_test::parse(orvik_e2e::read_text(vm_dir(config) / "runtime.json"));
    EXPECT_EQ(record["state"].asString(), "stopped") << record.toStyledString();
    EXPECT_NE(kill(engine, 0), 0) << "the engine " << engine << " still runs";
  }

  pid_t engine_pid(const Json::Value& config) {
    return pid_t(orvik_test::parse(orvik_e2e::read_text(vm_dir(config) / "runtime.json"))["engine_pid"].asInt());
  }

  // One command run from a helper thread: its envelope, or null when it
  // did not answer with exactly one envelope on its output and nothing on
  // its error stream.
  Json::Value envelope(const orvik_test::Words& words) {
    const orvik_test::Outcome r = run(words);
    if (!r.err.empty() || r.out.empty() || r.out.find('\n') != r.out.size() - 1) return Json::nullValue;
    Json::Value env;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(r.out.data(), r.out.data() + r.out.size(), &env, &errors)) return Json::nullValue;
    if (r.status != (env["ok"].asBool() ? 0 : 2)) return Json::nullValue;
    return env;
  }

  // Repeats WORDS (a screen capture writes a file of its own each time)
  // from a thread until one fails; SUCCEEDED counts the successes. Each
  // outcome is checked by check_outcomes.
  struct Loop {
    std::vector<Json::Value> outcomes;
    std::vector<std::filesystem::path> shots;
    std::atomic<size_t> succeeded{0};
    std::atomic<bool> ended{false};
    std::thread thread;
  };
  void start_loop(Loop* loop, const orvik_test::Words& words, const std::string& shot_prefix = "") {
    loop->thread = std::thread([this, loop, words, shot_prefix] {
      for (size_t n = 0;; ++n) {
        orvik_test::Words these = words;
        std::filesystem::path shot;
        if (!shot_prefix.empty()) {
          shot = home_ / (shot_prefix + std::to_string(n) + ".png");
          these.insert(these.end(), {"--output", shot.string()});
        }
        const Json::Value env = envelope(these);
        loop->outcomes.push_back(env);
        loop->shots.push_back(shot);
        if (env.isNull() || !env["ok"].asBool()) break;
        ++loop->succeeded;
      }
      loop->ended = true;
    });
  }
  // Waits until LOOP succeeded once or ended.
  static void wait_success(const Loop& loop) {
    while (loop.succeeded == 0 && !loop.ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every outcome of the ended LOOP answered: a success (a capture with a
  // whole picture of the reported size) or a failure with a code and a
  // message (a capture that wrote no picture); the last one failed.
  void check_outcomes(Loop* loop, const std::string& what) {
    loop->thread.join();
    ASSERT_FALSE(loop->outcomes.empty()) << what;
    EXPECT_GT(loop->succeeded.load(), 0u) << what << " never succeeded: "
                                           << loop->outcomes.front().toStyledString();
    for (size_t n = 0; n < loop->outcomes.size(); ++n) {
      const Json::Value& env = loop->outcomes[n];
      ASSERT_FALSE(env.isNull()) << what << " " << n << " did not answer with one envelope";
      const std::filesystem::path& shot = loop->shots[n];
      if (env["ok"].asBool()) {
        if (shot.empty()) continue;
        const orvik_e2e::Picture whole = orvik_e2e::read_png(shot);
        EXPECT_EQ(whole.width, 720u) << shot;
        EXPECT_EQ(whole.height, 400u) << shot;
        EXPECT_EQ(whole.width, env["data"]["width"].asUInt()) << shot;
        EXPECT_EQ(whole.height, env["data"]["height"].asUInt()) << shot;
      } else {
        EXPECT_FALSE(env["error"]["code"].asString().empty()) << env.toStyledString();
        EXPECT_FALSE(env["error"]["message"].asString().empty()) << env.toStyledString();
        if (!shot.empty()) {
          EXPECT_FALSE(std::filesystem::exists(shot)) << env.toStyledString();
        }
      }
    }
    EXPECT_FALSE(loop->outcomes.back()["ok"].asBool()) << what;
  }
};

// A binary PPM (P6, 8-bit) as RGB.
orvik_e2e::Picture read_ppm(const std::filesystem::path& path) {
  orvik_e2e::Picture picture;
  std::istringstream in(orvik_e2e::read_text(path));
  std::string magic;
  unsigned width = 0, height = 0, depth = 0;
  in >> magic >> width >> height >> depth;
  in.get();
  if (magic != "P6" || depth != 255) return picture;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  if (!in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()))) return picture;
  picture.width = width;
  picture.height = height;
  picture.rgb = std::move(rgb);
  return picture;
}

// The pixels in which A and B differ, outside the 9x16 text cell at
// (COLUMN, ROW).
size_t differing_pixels(const orvik_e2e::Picture& a, const orvik_e2e::Picture& b, int column, int row) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return SIZE_MAX;
  size_t n = 0;
  for (uint32_t y = 0; y < a.height; ++y) {
    for (uint32_t x = 0; x < a.width; ++x) {
      if (int(x / 9) == column && int(y / 16) == row) continue;
      const size_t at = (size_t(y) * a.width + x) * 3;
      n += std::memcmp(&a.rgb[at], &b.rgb[at], 3) != 0;
    }
  }
  return n;
}

TEST_F(PresetFault, SerialFloodAndUnbootableCdOnDos) {
  std::string unavailable;
  const std::string flood = orvik_e2e::test_cd(&unavailable, "flood.iso");
  if (flood.empty()) GTEST_SKIP() << unavailable;
  const std::string blank = orvik_e2e::test_cd(&unavailable, "swap.iso");
  ASSERT_FALSE(blank.empty()) << unavailable;

  // The guest writes its serial port as fast as it can; the supervisor
  // still answers status, screen and power requests.
  const Json::Value flooding = create_with_cd("flood", "dos", flood);
  std::string skip;
  start("flood", flooding, "dos", &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(serial_marker(flooding, "ORVIK-MB-FLOOD", 2000)) << serial(flooding).substr(0, 2000);
  const pid_t flood_engine = engine_pid(flooding);
  EXPECT_EQ(data({"show", "flood"})["runtime"]["state"].asString(), "running");
  EXPECT_EQ(data({"screen", "info", "flood"})["width"].asUInt(), 720u);
  EXPECT_TRUE(listed_running("flood"));
  data({"poweroff", "flood"});
  expect_nothing_running("flood", flooding, flood_engine);

  // A CD without a boot record: the firmware finds nothing to boot and
  // says so on the screen; the machine keeps running its firmware until it
  // is powered off.
  const Json::Value stuck = create_with_cd("stuck", "dos", blank);
  start("stuck", stuck, "dos", &skip);
  ASSERT_TRUE(skip.empty()) << skip;
  // The firmware's text on the screen (it says so only there).
  bool shown = false;
  const std::filesystem::path shot = home_ / "stuck.png";
  for (int n = 0; n < 6000 && !shown; ++n) {
    std::filesystem::remove(shot);
    const Json::Value captured = command({"screen", "capture", "stuck", "--output", shot.string()});
    if (!captured["ok"].asBool()) {
      // Until the display's first frame is complete.
      ASSERT_EQ(captured["error"]["code"].asString(), "FRAME_UNAVAILABLE") << captured.toStyledString();
      ASSERT_FALSE(std::filesystem::exists(shot));
      continue;
    }
    shown = orvik_e2e::read_png(shot).lit(0, 400) > 0;
  }
  EXPECT_TRUE(shown) << "the screen stays blank";
  const pid_t stuck_engine = engine_pid(stuck);
  EXPECT_EQ(data({"show", "stuck"})["runtime"]["state"].asString(), "running");
  EXPECT_EQ(serial(stuck).find("ORVIK-GRUB-READY"), std::string::npos);
  data({"poweroff", "stuck"});
  expect_nothing_running("stuck", stuck, stuck_engine);
}

// The dos preset's screen as `screen capture` writes it equals, pixel for
// pixel outside the cursor cell, the screen dump of an engine of its own
// started with the same command line (the front end offers no way to the
// supervised engine's protocol). Power off while captures and keys are in
// flight, and the engine killed while captures and screen queries are:
// each one completes or fails with a clear error, nothing hangs, and the
// machine ends stopped, then failed.
TEST_F(PresetFault, CaptureAgainstScreenDumpAndReadersAtPowerOffAndEngineDeathOnDos) {
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  const Json::Value config = create_with_cd("vm1", "dos", cd);
  std::string skip;
  start("vm1", config, "dos", &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
  const pid_t engine = engine_pid(config);
  // The engine's own arguments, after the "--" of its role's options.
  std::vector<std::string> role, args;
  {
    const std::string cmdline = orvik_e2e::read_text("/proc/" + std::to_string(engine) + "/cmdline");
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      words.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    const auto dash = std::find(words.begin(), words.end(), "--");
    ASSERT_NE(dash, words.end()) << cmdline;
    for (auto w = words.begin(); w != dash; ++w) {
      if (*w == "--firmware-bundle") role = {w[0], w[1]};
    }
    args.assign(dash + 1, words.end());
  }

  // The capture once the kernel's marker is drawn (the serial line comes
  // first): the marker's cells in the first text row are lit.
  orvik_e2e::Picture shown;
  for (auto limit = std::chrono::steady_clock::now() + kHung; std::chrono::steady_clock::now() < limit;) {
    shown = capture("vm1", "shown.png");
    ASSERT_EQ(shown.width, 720u);
    bool marker = true;
    for (uint32_t column = 0; column < 14 && marker; ++column) {
      size_t lit = 0;
      for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = column * 9; x < column * 9 + 9; ++x) lit += shown.rgb[(y * 720 + x) * 3] > 0x20;
      }
      marker = lit > 0;
    }
    if (marker) break;
  }

  // Power off while keys and captures run.
  {
    Loop keys, captures;
    start_loop(&keys, {"input", "key", "vm1", "--key", "a"});
    start_loop(&captures, {"screen", "capture", "vm1"}, "off-");
    wait_success(keys);
    wait_success(captures);
    // A key being sent holds the machine's operation: the power-off is
    // refused then, saying so, and taken once the key is through.
    for (;;) {
      const Json::Value off = command({"poweroff", "vm1"});
      if (off["ok"].asBool()) break;
      ASSERT_EQ(off["error"]["code"].asString(), "OPERATION_BUSY") << off.toStyledString();
    }
    check_outcomes(&keys, "input key");
    check_outcomes(&captures, "screen capture");
    expect_nothing_running("vm1", config, engine);
  }

  // The same command line in an engine of the test's, on the stopped
  // machine's disk: its screen dump once the marker is in the text buffer.
  {
    const std::filesystem::path dir = home_ / "twin";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(root() / "resources", dir / "res");
    for (std::string& word : args) {
      const std::string log = (vm_dir(config) / "logs" / "serial.log").string();
      if (word == "file:" + log) word = "file:" + (dir / "serial.log").string();
    }
    EngineProcess twin(args, dir.string(), role);
    twin.negotiate();
    const std::string text = (dir / "text.bin").string();
    std::string chars;
    for (auto limit = std::chrono::steady_clock::now() + kHung; std::chrono::steady_clock::now() < limit;) {
      ASSERT_EQ(twin.request(R"({"execute": "pmemsave", "arguments": {"val": 753664, "size": 4000, "filename": ")" +
                             text + R"("}})"),
                R"({"return": {}})");
      const std::string buffer = orvik_e2e::read_text(text);
      chars.clear();
      for (size_t i = 0; i < buffer.size(); i += 2) chars += buffer[i];
      if (chars.rfind("ORVIK-MB-READY", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(chars.rfind("ORVIK-MB-READY", 0), 0u) << chars;
    const std::string cursor_file = (dir / "cursor.bin").string();
    ASSERT_EQ(twin.request(R"({"execute": "pmemsave", "arguments": {"val": 1104, "size": 2, "filename": ")" +
                           cursor_file + R"("}})"),
              R"({"return": {}})");
    const std::string cursor = orvik_e2e::read_text(cursor_file);
    ASSERT_EQ(cursor.size(), 2u);
    const std::string dump = (dir / "screen.ppm").string();
    ASSERT_EQ(twin.request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})"),
              R"({"return": {}})");
    const orvik_e2e::Picture dumped = read_ppm(dump);
    ASSERT_EQ(dumped.width, 720u);
    ASSERT_EQ(dumped.height, 400u);
    EXPECT_GT(dumped.lit(0, 400), 14u * 9u * 2u);
    EXPECT_EQ(differing_pixels(shown, dumped, uint8_t(cursor[0]), uint8_t(cursor[1])), 0u) << chars;
  }

  // Started again, its engine killed while captures and screen queries
  // run: the machine shows failed.
  std::filesystem::remove(vm_dir(config) / "logs" / "serial.log");
  start("vm1", config, "dos", &skip);
  ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
  {
    Loop captures, infos;
    start_loop(&captures, {"screen", "capture", "vm1"}, "kill-");
    start_loop(&infos, {"screen", "info", "vm1"});
    wait_success(captures);
    wait_success(infos);
    ASSERT_EQ(kill(engine_pid(config), SIGKILL), 0);
    EXPECT_EQ(wait_stopped("vm1"), "failed");
    check_outcomes(&captures, "screen capture");
    check_outcomes(&infos, "screen info");
    EXPECT_FALSE(listed_running("vm1"));
  }
}

}  // namespace
