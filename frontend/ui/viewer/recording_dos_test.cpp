// The product's own road: `orvik start` of the dos preset booting the test
// CD under the real supervisor and engine, `orvik record start` reaching
// `orvik __record`, and the recording's last picture against a screen
// capture of the same moment.
#include <regex>

#include "frontend/ui/viewer/test_media.h"
#include "tests/e2e/preset_session.h"

namespace {

// Records a real DOS machine and compares the end of the video with a screen capture. The test
// boots the CD, waits for its serial marker and for text on the screen, then starts a recording
// and takes the capture once the picture no longer changes. It records on past the capture before
// stopping, so the last picture shows the same screen. A host that cannot run the machine skips
// the test.
class RecordingDos : public orvik_e2e::PresetSession {};

TEST_F(RecordingDos, TheLastRecordedPictureMatchesTheScreenCapture) {
  std::string unavailable;
  const std::string cd = orvik_e2e::test_cd(&unavailable);
  if (cd.empty()) GTEST_SKIP() << unavailable;
  const Json::Value config = create_with_cd("dos1", "dos", cd);
  std::string skip;
  start("dos1", config, "dos", &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(serial_marker(config, "ORVIK-MB-READY")) << serial(config);
  // The marker comes over the serial port and says nothing about the screen, so captures repeat
  // until more than 14 * 9 * 2 = 252 is lit. Running out of time does not fail here; the test goes
  // on.
  for (auto limit = std::chrono::steady_clock::now() + kHung; std::chrono::steady_clock::now() < limit;) {
    if (capture("dos1", "screen.png").lit(0, 16) > 14u * 9u * 2u) break;
  }

  const Json::Value started = data({"record", "start", "dos1", "--width", "1280", "--height", "720", "--fps", "30",
                                    "--request-id", "dos-rec"});
  EXPECT_EQ(started["state"], "starting");
  const std::string id = started["recording_id"].asString();
  auto status = [&] { return data({"record", "status", "dos1"}); };
  auto eventually = [&](const std::function<bool()>& condition) {
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < limit;) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
  };
  ASSERT_TRUE(eventually([&] { return status()["state"] == "recording"; })) << status().toStyledString();
  ASSERT_TRUE(eventually([&] { return status()["frames_written"].asUInt64() > 30; }));
  // The kernel's screen stays as it is from here on.
  const std::filesystem::path shot = home_ / "capture.png";
  data({"screen", "capture", "dos1", "--output", shot.string()});
  // The stored count is refreshed about once a second, so it may lag by some 30 frames at this
  // rate. Waiting for 45 more goes past that lag: with 90 stored and 120 really written, the wait
  // ends above 135, after the capture.
  const uint64_t seen = status()["frames_written"].asUInt64();
  ASSERT_TRUE(eventually([&] { return status()["frames_written"].asUInt64() > seen + 45; }));
  data({"record", "stop", "dos1", "--recording-id", id});
  ASSERT_TRUE(eventually([&] { return status()["state"] == "completed"; })) << status().toStyledString();
  const Json::Value record = status();
  ASSERT_EQ(record["resolution_events"].size(), 1u);
  EXPECT_EQ(record["resolution_events"][0]["source_width"], 720);
  EXPECT_EQ(record["resolution_events"][0]["source_height"], 400);

  const std::string file = record["path"].asString();
  const Json::Value info = orvik_test::probe(file);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["width"], 1280);
  EXPECT_EQ(info["streams"][0]["height"], 720);
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], "30/1");
  for (const Json::Value& p : info["packets"]) EXPECT_GE(orvik_test::slot_of(p["pts"].asInt64(), 30), 0);
  EXPECT_EQ(orvik_test::decode_errors(file), "");

  // The 720 x 400 picture sits unscaled in the middle of the canvas.
  const std::string last = (home_ / "last.png").string();
  // The crop starts at (1280 - 720) / 2 = 280 and (720 - 400) / 2 = 160. With -update 1 each
  // decoded picture overwrites the same file, so the last one remains.
  ASSERT_EQ(orvik_test::shell("ffmpeg -nostdin -v error -i " + orvik_test::quoted(file) +
                              " -vf crop=720:400:280:160 -update 1 -y " + orvik_test::quoted(last))
                .status,
            0);
  const std::string psnr = orvik_test::shell("ffmpeg -nostdin -i " + orvik_test::quoted(last) + " -i " +
                                                 orvik_test::quoted(shot.string()) + " -lavfi psnr -f null -",
                                             true)
                               .out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(psnr, m, std::regex("average:([0-9.]+|inf)"))) << psnr;
  // Identical pictures have no error and ffmpeg prints "inf", which becomes a large finite number
  // that passes the check.
  const double db = m[1] == "inf" ? 1000 : std::stod(m[1]);
  // Encoding and colour conversion lose a little, so the pictures need only be close, not equal.
  EXPECT_GE(db, 35.0) << psnr;
  data({"poweroff", "dos1"});
}

}  // namespace
