// A legacy preset with sound as a user sets it up: win9x with audio "hda"
// started by the supervisor against the user's sound server (a private
// PulseAudio server listening where the per-user runtime directory puts
// it). The machine boots the test CD, the engine is a client of the
// server with a playback stream for the HD Audio codec's output, and
// poweroff stops it.
#include "audio/pulse_test_util.h"
#include "tests/e2e/preset_session.h"

namespace {

class PresetAudio : public orvik_e2e::PresetSession {
 protected:
  void TearDown() override {
    EXPECT_TRUE(pulse_.stop());
    orvik_e2e::PresetSession::TearDown();
  }

  PulseTestServer pulse_;
};

TEST_F(PresetAudio, Win9xWithHdaStartsAgainstTheSoundServer) {
  if (!PulseTestServer::programs_available()) {
    GTEST_SKIP() << "no PulseAudio server programs (Debian packages pulseaudio, pulseaudio-utils)";
  }
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  // The machines' runtime directory is where clients look for the server.
  ASSERT_TRUE(pulse_.start((home_ / "pulse").string(), (home_ / "runtime" / "pulse" / "native").string()))
      << "the PulseAudio server did not start";

  Json::Value settings;
  settings["audio"] = "hda";
  const Json::Value config = create_with_cd("vm1", "win9x", cd, {}, settings);
  EXPECT_EQ(config["audio"].asString(), "hda");
  std::string skip;
  start("vm1", config, "win9x", &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
  EXPECT_EQ(data({"show", "vm1"})["runtime"]["state"].asString(), "running");

  const std::string clients = pulse_.pactl("list clients");
  EXPECT_NE(clients.find("application.process.binary = \"orvik\""), std::string::npos) << clients;
  const std::string streams = pulse_.pactl("list sink-inputs");
  EXPECT_NE(streams.find("Sink Input #"), std::string::npos) << streams;

  data({"poweroff", "vm1"});
  EXPECT_EQ(wait_stopped("vm1"), "stopped");
}

}  // namespace
