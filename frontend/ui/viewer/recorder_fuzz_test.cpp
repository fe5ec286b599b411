// Random input against the recorder's readers and writers: frame-channel
// headers and pixel mappings of any shape through poll_frame, read_frame and
// the canvas conversion, and MP4 files of random sizes, rates and slot
// jumps read back by ffprobe and decoded by ffmpeg.
//
// Short by default; ORVIK_RECORDER_FUZZ_SECONDS=N keeps drawing new seeds for
// N seconds, ORVIK_RECORDER_FUZZ_SEED=N replays one seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "frontend/platform/canvas_nv12.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/ui/viewer/h264_encoder.h"
#include "frontend/ui/viewer/mp4_writer.h"
#include "frontend/ui/viewer/test_media.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::frame_layout;

// Runs `round` with seeds: the one asked for, or new ones for the asked
// time, or `rounds` fixed ones.
void seeds(int rounds, const std::function<void(uint32_t)>& round) {
  // The seed variable wins over the time variable and runs exactly one round. Text without digits
  // parses as 0, so it still runs a round, with seed 0.
  if (const char* seed = std::getenv("ORVIK_RECORDER_FUZZ_SEED")) {
    round(uint32_t(std::strtoul(seed, nullptr, 10)));
    return;
  }
  if (const char* seconds = std::getenv("ORVIK_RECORDER_FUZZ_SECONDS")) {
    // The deadline is tested between rounds, so a round under way finishes even if it passes the
    // end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
    std::random_device device;
    while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) round(device());
    return;
  }
  // Fixed seeds make the default run draw the same numbers each time: with 3 rounds they are 1000,
  // 1001 and 1002. Stopping at the first failure keeps later rounds from burying it.
  for (int i = 0; i < rounds && !::testing::Test::HasFailure(); ++i) round(uint32_t(1000 + i));
}

// A shared-memory object of `size` bytes filled by `fill`; unlinked on destruction.
struct Object {
  std::string name;
  Object(const std::string& n, size_t size, const std::function<void(unsigned char*)>& fill) : name(n) {
    const std::string shm = orvik::shared_memory_name(n);
    // O_EXCL turns a name already in use into a failed expectation instead of reusing old
    // contents.
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    // A zero-length mapping is an error, so an empty object is created but `fill` never runs;
    // callers may therefore take a remainder by the size inside it.
    if (size) {
      void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      fill(static_cast<unsigned char*>(view));
      ::munmap(view, size);
    }
    ::close(fd);
  }
  // The object outlives the unmapped view and the closed descriptor, and stays open to readers by
  // name until this unlink.
  ~Object() { ::shm_unlink(orvik::shared_memory_name(name).c_str()); }
};

TEST(RecorderFuzz, RandomFrameChannelHeadersGiveAWholeFrameOrAnError) {
  seeds(200, [](uint32_t seed) {
    std::mt19937 rng(seed);
    // Three draws in four come from the listed values, the fourth is any 32-bit number.
    auto pick = [&](std::initializer_list<uint32_t> usual) {
      return rng() % 4 == 0 ? uint32_t(rng()) : *(usual.begin() + rng() % usual.size());
    };
    const std::string channel = orvik::frame_channel_name("run-" + orvik::uuid());
    const std::string pixels = "orvik-fuzz-pixels-" + orvik::uuid();
    const uint32_t width = pick({1, 2, 3, 64, 640, 1280, 0});
    const uint32_t height = pick({1, 2, 63, 64, 480, 720, 0});
    // Two in three are the tight row size, computed in 32 bits: a width of 0x40000001 wraps to a
    // stride of 4. The others may be zero, padded, too short or arbitrary.
    const uint32_t stride = rng() % 3 ? width * 4 : pick({0, width * 4 + 4, width});
    // Widened before multiplying, so the claimed size itself cannot wrap.
    const uint64_t claimed = uint64_t(stride) * height;
    // Two in three objects are as large as the header claims, up to 16 MiB; the rest have under
    // 100000 bytes whatever it claims.
    const size_t real = rng() % 3 ? size_t(std::min<uint64_t>(claimed, 16u << 20)) : size_t(rng() % 100000);
    // One in eight metadata objects is cut short, possibly to nothing.
    const size_t meta_size = rng() % 8 ? kMetadataSize : rng() % kMetadataSize;
    Object pixel_object(pixels, real, [&](unsigned char* p) {
      std::memset(p, int(rng() & 0xFF), real);
      for (int i = 0; i < 256; ++i) p[rng() % real] = uint8_t(rng());
    });
    Object meta(channel, meta_size, [&](unsigned char* m) {
      // Fields that would cross the end of a shortened object are left out.
      auto put32 = [&](size_t at, uint32_t v) {
        if (at + 4 <= meta_size) std::memcpy(m + at, &v, 4);
      };
      put32(kMagicOffset, rng() % 8 ? kMagic : uint32_t(rng()));
      put32(kVersionOffset, rng() % 8 ? kVersion : uint32_t(rng()));
      // Three in four are even, from 0 to 198; the rest may be odd.
      put32(kSequenceOffset, rng() % 4 ? 2 * (rng() % 100) : uint32_t(rng()));
      put32(kGenerationOffset, uint32_t(rng()));
      put32(kWidthOffset, width);
      put32(kHeightOffset, height);
      put32(kStrideOffset, stride);
      put32(kFlagsOffset, uint32_t(rng()));
      const uint64_t counter = rng() % 8 ? 1 + rng() % 1000 : 0;
      if (kCounterOffset + 8 <= meta_size) std::memcpy(m + kCounterOffset, &counter, 8);
      if (kNameOffset + kNameSize <= meta_size) {
        // The run of x fills the whole name field and leaves no terminator.
        std::string name = rng() % 8 ? pixels : std::string(kNameSize, 'x');
        if (rng() % 16 == 0) name = "../" + pixels;
        std::memcpy(m + kNameOffset, name.data(), std::min(name.size(), kNameSize));
      }
    });
    // read_frame waits for a whole frame: one round in four asks it too.
    const int attempts = rng() % 4 == 0 ? 2 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      orvik::DisplayFrame frame;
      try {
        frame = attempt ? orvik::read_frame(channel, 0, true) : orvik::poll_frame(channel, 0);
      } catch (const orvik::Error& e) {
        // Either refusal is a valid outcome for a random header; another code, or another
        // exception type, fails the test.
        EXPECT_TRUE(e.code == "FRAME_UNAVAILABLE" || e.code == "PROTOCOL_MISMATCH") << seed << " " << e.code;
        continue;
      }
      ASSERT_GT(frame.width, 0u) << seed;
      // Returned pixels are packed at four bytes each, whatever stride the header gave.
      ASSERT_EQ(frame.pixels.size(), size_t(frame.width) * frame.height * 4) << seed;
      const uint32_t cw = 64 + 2 * (rng() % 200), ch = 64 + 2 * (rng() % 150);
      // NV12 holds a full luma plane and half as many chroma bytes: 64x64 needs 4096 + 2048 =
      // 6144.
      EXPECT_EQ(orvik::canvas_nv12_unscaled_sse2(frame, cw, ch).size(), size_t(cw) * ch * 3 / 2) << seed;
      // Also converts at about the frame's own size, the width cut to a multiple of 4 and the
      // height to an even number, with minimums of 4 and 2: a 3x63 frame gets a 4x62 canvas.
      EXPECT_EQ(orvik::canvas_nv12_unscaled_sse2(frame, frame.width & ~3u ? frame.width & ~3u : 4,
                                                 frame.height & ~1u ? frame.height & ~1u : 2)
                    .empty(),
                false);
    }
  });
}

TEST(RecorderFuzz, RandomStreamsAreReadBackAsWritten) {
  const fs::path dir = fs::temp_directory_path() / ("orvik-recorder-fuzz-" + orvik::uuid());
  fs::create_directories(dir);
  seeds(3, [&](uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t width = 64 + 2 * (rng() % 160), height = 64 + 2 * (rng() % 120);
    const uint32_t fps = 1 + rng() % 60;
    const std::string file = (dir / ("s" + std::to_string(seed) + ".mp4")).string();
    std::vector<uint64_t> slots;
    uint64_t slot = rng() % 100;
    const int count = 20 + int(rng() % 80);
    for (int i = 0; i < count; ++i) {
      slots.push_back(slot);
      // About one step in six jumps 2 to 41 slots, the others go to the next one, so slots
      // strictly increase.
      slot += rng() % 6 == 0 ? 2 + rng() % 40 : 1;
    }
    {
      // This block destroys the encoder and the writer before the file is probed.
      orvik::H264Encoder encoder(width, height, fps, 100000 + rng() % 4000000);
      orvik::FragmentedMp4Writer mp4(file);
      mp4.begin(width, height, encoder.sps(), encoder.pps());
      orvik::DisplayFrame frame;
      // The frame size is drawn apart from the canvas size, so it may be smaller or larger in
      // either direction.
      frame.width = 8 + rng() % 400;
      frame.height = 8 + rng() % 300;
      frame.pixels.resize(size_t(frame.width) * frame.height * 4);
      orvik::H264Picture picture;
      for (uint64_t s : slots) {
        for (int k = 0; k < 64; ++k) frame.pixels[rng() % frame.pixels.size()] = uint8_t(rng());
        // Both ends are computed from the slot number, so rounding does not add up and
        // neighbouring samples meet exactly.
        const uint64_t time = s * orvik::FragmentedMp4Writer::kTimescale / fps;
        const uint64_t next = (s + 1) * orvik::FragmentedMp4Writer::kTimescale / fps;
        encoder.encode(orvik::canvas_nv12_unscaled_sse2(frame, width, height), time / 10000, picture);
        // Each frame must yield its picture at once, since the sample is written with this slot's
        // time.
        ASSERT_FALSE(picture.data.empty()) << seed;
        mp4.add_sample(time, uint32_t(next - time), picture.data.data(), picture.data.size(), picture.key);
      }
      mp4.finish();
    }
    const Json::Value info = orvik_test::probe(file);
    ASSERT_EQ(info["streams"].size(), 1u) << seed;
    EXPECT_EQ(info["streams"][0]["width"].asUInt(), width) << seed;
    EXPECT_EQ(info["streams"][0]["height"].asUInt(), height) << seed;
    // Skipped slots must show up as a gap in the times below, not as extra packets.
    ASSERT_EQ(info["packets"].size(), slots.size()) << seed;
    for (Json::ArrayIndex i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(info["packets"][i]["pts"].asUInt64(), slots[i] * orvik::FragmentedMp4Writer::kTimescale / fps)
          << seed << " " << i;
    }
    EXPECT_EQ(orvik_test::decode_errors(file), "") << seed;
    fs::remove(file);
  });
  // A failed ASSERT in a round returns from the lambda only, so this still removes that seed's
  // file.
  fs::remove_all(dir);
}

}  // namespace
