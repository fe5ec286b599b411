/*
 * Runs FragmentedMp4Writer on real files in a temporary directory of each test's own. Solid
 * pictures go through the H.264 encoder into the writer, and the finished file is then probed and
 * decoded to compare packet times, key marks and picture counts with the slots written. Other
 * cases kill a writing process midway and try names that are already taken.
 */
#include "frontend/ui/viewer/mp4_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "frontend/platform/canvas_nv12.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/ui/viewer/h264_encoder.h"
#include "frontend/ui/viewer/test_media.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::probe;

class Mp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvik-mp4-test-" + orvik::uuid());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The colour is copied as a native word: on a little-endian host 0x00FF2020 is stored as blue
// 0x20, green 0x20, red 0xFF and an unused byte.
orvik::DisplayFrame solid(uint32_t width, uint32_t height, uint32_t bgrx) {
  orvik::DisplayFrame f;
  f.width = width;
  f.height = height;
  f.pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < f.pixels.size(); i += 4) std::memcpy(&f.pixels[i], &bgrx, 4);
  return f;
}

// Multiplying before dividing keeps rounding from adding up: at 30 fps slots 1, 2 and 3 fall at
// 333333, 666666 and 1000000.
uint64_t slot_time(uint64_t slot, uint32_t fps) { return slot * orvik::FragmentedMp4Writer::kTimescale / fps; }

// Encodes one picture per slot, in the order given, as the recorder does.
void write_slots(orvik::FragmentedMp4Writer& mp4, orvik::H264Encoder& encoder, uint32_t width, uint32_t height,
                 uint32_t fps, const std::vector<uint64_t>& slots) {
  orvik::H264Picture picture;
  for (uint64_t slot : slots) {
    // The colour changes every 15 slots, half a second at 30 fps.
    const uint32_t colour = slot / 15 % 2 ? 0x00FF2020 : 0x002020FF;
    encoder.encode(orvik::canvas_nv12(solid(width, height, colour), width, height), slot_time(slot, fps) / 10000,
                   picture);
    ASSERT_FALSE(picture.data.empty());
    // The duration is the gap to the next slot's time, not a fixed 333333. Neighbouring samples
    // then meet exactly; otherwise the writer would take the rounding for a jump and start a new
    // fragment.
    mp4.add_sample(slot_time(slot, fps), uint32_t(slot_time(slot + 1, fps) - slot_time(slot, fps)),
                   picture.data.data(), picture.data.size(), picture.key);
  }
}

std::vector<uint64_t> range(uint64_t first, uint64_t end) {
  std::vector<uint64_t> v;
  for (uint64_t s = first; s < end; ++s) v.push_back(s);
  return v;
}

TEST_F(Mp4Test, AStreamWithAJumpKeepsItsSlotTimesAndDecodesCleanly) {
  const std::string file = (dir / "a.mp4").string();
  // Starting at slot 5 shows that the first time need not be 0. After slot 64 the fragment ends at
  // 21666666, but slot 100 starts at 33333333, so the writer must open a new fragment there.
  std::vector<uint64_t> slots = range(5, 65);
  for (uint64_t s : range(100, 130)) slots.push_back(s);
  {
    orvik::H264Encoder encoder(320, 240, 30, 1000000);
    orvik::FragmentedMp4Writer mp4(file);
    mp4.begin(320, 240, encoder.sps(), encoder.pps());
    write_slots(mp4, encoder, 320, 240, 30, slots);
    mp4.finish();
  }
  const Json::Value info = probe(file);
  ASSERT_EQ(info["streams"].size(), 1u);
  const Json::Value& stream = info["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 320);
  EXPECT_EQ(stream["height"], 240);
  EXPECT_EQ(stream["r_frame_rate"], "30/1");
  EXPECT_EQ(stream["time_base"], "1/10000000");
  const Json::Value& packets = info["packets"];
  ASSERT_EQ(packets.size(), slots.size());
  for (Json::ArrayIndex i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i]["pts"].asUInt64(), slot_time(slots[i], 30)) << i;
    // An IDR picture each ten seconds of encoded pictures: here the first only.
    EXPECT_EQ(packets[i]["flags"].asString()[0] == 'K', i % 300 == 0) << i;
  }
  EXPECT_EQ(orvik_test::sync_marks_against_key_pictures(file), "");
  EXPECT_EQ(orvik_test::decode_errors(file), "");
  EXPECT_EQ(orvik_test::mean_colours(file).size(), slots.size());
}

TEST_F(Mp4Test, AKilledWriterLeavesAFileThatPlaysUpToItsLastFragment) {
  const std::string file = (dir / "killed.mp4").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // An exception must not leave this block, or the forked child would carry on as a second copy
    // of the test program.
    try {
      orvik::H264Encoder encoder(320, 240, 30, 1000000);
      orvik::FragmentedMp4Writer mp4(file);
      mp4.begin(320, 240, encoder.sps(), encoder.pps());
      // Two whole fragments, the third one still pending.
      write_slots(mp4, encoder, 320, 240, 30, range(0, 75));
      // Tells the parent that every sample has been handed over; the child then waits without
      // calling finish, so that the kill finds the last fragment still in memory.
      if (::write(ready[1], "w", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const Json::Value info = probe(file);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["r_frame_rate"], "30/1");
  // Sample 30 flushes slots 0 to 29 and sample 60 flushes slots 30 to 59. Slots 60 to 74 were
  // never written and die with the process.
  ASSERT_EQ(info["packets"].size(), 60u);
  EXPECT_EQ(info["packets"][59]["pts"].asUInt64(), slot_time(59, 30));
  EXPECT_EQ(orvik_test::decode_errors(file), "");
  EXPECT_EQ(orvik_test::mean_colours(file).size(), 60u);
}

TEST_F(Mp4Test, AnExistingNameIsNeverOpened) {
  const fs::path existing = dir / "there.mp4";
  std::ofstream(existing) << "keep";
  // The link's target does not exist, so an open that followed the link would create it; the check
  // after the loop would notice.
  fs::create_symlink(dir / "nowhere.mp4", dir / "link.mp4");
  for (const fs::path& p : {existing, dir / "link.mp4"}) {
    try {
      orvik::FragmentedMp4Writer mp4(p);
      ADD_FAILURE() << p;
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "ALREADY_EXISTS");
      EXPECT_STREQ(e.what(), "Recording output was claimed by another writer");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere.mp4"));
  std::ifstream in(existing);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
