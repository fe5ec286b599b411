// Guests that misbehave, as a user meets them: one that floods its serial
// port while the supervisor keeps answering and powers it off, and a CD
// that does not boot, where the firmware shows its text and the machine
// still runs, answers and powers off, leaving nothing behind.
#include <signal.h>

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
};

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

}  // namespace
