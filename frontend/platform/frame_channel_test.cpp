/*
 * Tests the frame channel against TestWriter, which plays the publishing side with real
 * shared-memory objects. Each publish fills every pixel with the frame counter, so a frame mixed
 * from two publications shows up as a pixel that differs from its counter. The cases cover names,
 * one-shot and waiting reads, limits and protocol errors, then FrameReader's damage reports and
 * its recovery from a shortened pixel object. Two of them run a producer thread against the reader
 * to provoke torn frames.
 */
#include "frontend/platform/frame_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "frontend/platform/display_damage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/test_support.h"

namespace {

using namespace orvik::frame_layout;
using orvik_test::error_of;

// The engine's side of a channel, as the display listener writes it.
class TestWriter {
 public:
  // A fresh uuid for each writer keeps test runs from meeting in the system-wide shared-memory
  // namespace, where O_EXCL would make the second creation fail.
  TestWriter() : channel_(orvik::frame_channel_name("run-" + orvik::uuid())) {
    std::string shm = orvik::shared_memory_name(channel_);
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // A newly sized object reads as zeros, so the channel starts with an even sequence and counter
    // 0, which readers take as nothing published yet.
    EXPECT_EQ(::ftruncate(fd, kMetadataSize), 0);
    // The mapping outlives the descriptor, so the latter can be closed right away.
    meta_ = static_cast<unsigned char*>(::mmap(nullptr, kMetadataSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    put32(kMagicOffset, kMagic);
    put32(kVersionOffset, kVersion);
  }
  ~TestWriter() {
    drop_pixels();
    ::munmap(meta_, kMetadataSize);
    ::shm_unlink(orvik::shared_memory_name(channel_).c_str());
  }
  const std::string& channel() const { return channel_; }

  void put32(size_t offset, uint32_t v) { std::memcpy(meta_ + offset, &v, 4); }
  void put64(size_t offset, uint64_t v) { std::memcpy(meta_ + offset, &v, 8); }
  uint64_t counter() const {
    uint64_t v;
    std::memcpy(&v, meta_ + kCounterOffset, 8);
    return v;
  }
  // Called once before and once after a change: the sequence is odd in between and even when the
  // frame is complete. A test that calls it once leaves the channel looking like a writer stuck
  // halfway.
  void bump_sequence() {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(meta_ + kSequenceOffset)).fetch_add(1);
  }

  // Publishes one frame whose every pixel holds the frame counter.
  void publish(uint32_t width, uint32_t height, bool cursor = false) {
    bump_sequence();
    // A frame of the same size is written over the old one in the same object. A new size makes a
    // new object with a higher generation, named for example "...-2", and unlinks the old one even
    // while readers still map it.
    if (width != width_ || height != height_) {
      drop_pixels();
      ++generation_;
      pixel_name_ = channel_ + "-" + std::to_string(generation_);
      pixel_bytes_ = static_cast<size_t>(width) * 4 * height;
      std::string shm = orvik::shared_memory_name(pixel_name_);
      int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(pixel_bytes_)), 0);
      pixels_ = static_cast<uint32_t*>(::mmap(nullptr, pixel_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      ::close(fd);
      width_ = width;
      height_ = height;
      put32(kWidthOffset, width);
      put32(kHeightOffset, height);
      put32(kStrideOffset, width * 4);
      put32(kGenerationOffset, generation_);
      // The whole field is cleared first so that a shorter name cannot keep the tail of a longer
      // one and is followed by a NUL.
      std::memset(meta_ + kNameOffset, 0, kNameSize);
      std::memcpy(meta_ + kNameOffset, pixel_name_.data(), pixel_name_.size());
    }
    uint64_t next = counter() + 1;
    auto value = static_cast<uint32_t>(next);
    for (size_t row = 0; row < height_; ++row) {
      for (size_t col = 0; col < width_; ++col) {
        // Relaxed stores keep each pixel whole but say nothing about their order; it is the
        // sequence that tells a reader whether the picture is complete.
        std::atomic_ref<uint32_t>(pixels_[row * width_ + col]).store(value, std::memory_order_relaxed);
      }
    }
    put32(kFlagsOffset, cursor ? 1 : 0);
    put64(kCounterOffset, next);
    // Derived from the counter so that tests can predict it: frame 1 carries 1000, frame 2 carries
    // 2000.
    put64(kPublishedOffset, next * 1000);
    bump_sequence();
  }

  // Cuts the pixel object to `size` bytes under every mapping of it, as a
  // misbehaving writer could.
  void truncate_pixels(off_t size) {
    // Opened by name for a new descriptor, since publish closed its own. Existing mappings keep
    // their length, and touching a page past the new end raises SIGBUS.
    int fd = ::shm_open(orvik::shared_memory_name(pixel_name_).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // Publishes the frame again with pixel `index` set to `value` (or with
  // nothing changed when `index` is past the end).
  void republish(size_t index, uint32_t value) {
    // Leaves the size, the name and the other pixels alone, so after a changed pixel the picture
    // no longer holds one value throughout.
    bump_sequence();
    if (index < size_t(width_) * height_) pixels_[index] = value;
    put64(kCounterOffset, counter() + 1);
    bump_sequence();
  }

 private:
  void drop_pixels() {
    // Lets the destructor run for a writer that never published.
    if (pixels_ == nullptr) return;
    ::munmap(pixels_, pixel_bytes_);
    ::shm_unlink(orvik::shared_memory_name(pixel_name_).c_str());
    pixels_ = nullptr;
  }

  std::string channel_;
  unsigned char* meta_ = nullptr;
  uint32_t* pixels_ = nullptr;
  size_t pixel_bytes_ = 0;
  std::string pixel_name_;
  uint32_t width_ = 0, height_ = 0, generation_ = 0;
};

void expect_error(const std::function<void()>& action, const char* code, const char* message) {
  orvik::Error e = error_of(action);
  EXPECT_EQ(e.code, code);
  EXPECT_STREQ(e.what(), message);
  // The details must be an object with nothing in it; null would not pass.
  EXPECT_TRUE(e.details.isObject() && e.details.empty());
}

TEST(FrameChannel, NamesAndRelease) {
  EXPECT_EQ(orvik::frame_channel_name("run-0123456789abcdef0123456789abcdef"),
            "Local\\orvik-frame-run-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(orvik::shared_memory_name("Local\\orvik-frame-run-1-2"), "/orvik-frame-run-1-2");
  EXPECT_EQ(orvik::shared_memory_name("plain"), "/plain");
  // Names that lead to no channel are accepted, the empty one included, as nothing is opened.
  orvik::release_frame("anything");
  orvik::release_frame("");
}

TEST(FrameChannel, MissingChannel) {
  std::string name = orvik::frame_channel_name("run-" + orvik::uuid());
  expect_error([&] { orvik::read_frame(name, 0, true); }, "FRAME_UNAVAILABLE", "Display stream is not available yet");
  // The extra slash is refused before any object is looked up, and the caller sees the same error
  // as for a missing channel.
  expect_error([&] { orvik::poll_frame("Local\\a/b", 0); }, "FRAME_UNAVAILABLE", "Display stream is not available yet");
}

TEST(FrameChannel, ReadsTheCurrentFrame) {
  TestWriter writer;
  writer.publish(3, 2, true);
  orvik::DisplayFrame f = orvik::read_frame(writer.channel(), 0, true);
  EXPECT_TRUE(f.cursor_composited);
  EXPECT_EQ(f.width, 3u);
  EXPECT_EQ(f.height, 2u);
  EXPECT_EQ(f.generation, 1u);
  EXPECT_EQ(f.frame_counter, 1u);
  EXPECT_EQ(f.published_us, 1000u);
  // 3 x 2 pixels of 4 bytes each. Every pixel holds the counter 1, stored low byte first, so the
  // bytes begin 1, 0.
  ASSERT_EQ(f.pixels.size(), 24u);
  EXPECT_EQ(f.pixels[0], 1);
  EXPECT_EQ(f.pixels[1], 0);

  // Nothing newer than the caller's frame: an all-zero result.
  orvik::DisplayFrame same = orvik::poll_frame(writer.channel(), 1);
  EXPECT_EQ(same.frame_counter, 0u);
  EXPECT_EQ(same.width, 0u);
  EXPECT_TRUE(same.pixels.empty());

  // The new size gives generation 2 and 4 x 4 x 4 = 64 bytes, and the cursor flag set by the first
  // frame is cleared again.
  writer.publish(4, 4);
  f = orvik::poll_frame(writer.channel(), 1);
  EXPECT_EQ(f.frame_counter, 2u);
  EXPECT_EQ(f.generation, 2u);
  EXPECT_FALSE(f.cursor_composited);
  EXPECT_EQ(f.pixels.size(), 64u);
}

TEST(FrameChannel, WithoutPixelsThePixelMappingIsNeverOpened) {
  TestWriter writer;
  writer.publish(2, 2);
  // Point the name at a mapping that does not exist.
  writer.put32(kNameOffset, 0x5858);  // "XX"
  // The four bytes written are 'X', 'X', 0, 0, so the name ends after two characters. It is still
  // a valid name, and without pixels nobody tries to open it.
  orvik::DisplayFrame f = orvik::read_frame(writer.channel(), 0, false);
  EXPECT_EQ(f.width, 2u);
  EXPECT_EQ(f.frame_counter, 1u);
  EXPECT_EQ(f.published_us, 1000u);
  EXPECT_TRUE(f.pixels.empty());
  // Wanting pixels, the missing mapping is a failed attempt every time.
  expect_error([&] { orvik::read_frame(writer.channel(), 0, true); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
}

TEST(FrameChannel, IncompleteFramesAreRetriedThenRefused) {
  TestWriter writer;
  // Nothing published yet.
  expect_error([&] { orvik::poll_frame(writer.channel(), 0); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  // Counter 0 fails each of the twenty attempts, so this call goes through all its pauses before
  // it gives up.
  expect_error([&] { orvik::read_frame(writer.channel(), 0, true); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  writer.publish(1920, 1);
  // The right stride is 1920 x 4 = 7680. The sequence stays even, so it is the stride check that
  // refuses the frame, not the torn-read check.
  writer.put32(kStrideOffset, 7684);  // not width x 4
  expect_error([&] { orvik::read_frame(writer.channel(), 0, false); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  // A writer stuck in the middle of a publication.
  writer.put32(kStrideOffset, 7680);
  // One bump makes the sequence odd. The waiting read retries until its attempts run out, while
  // the poll below fails on the first.
  writer.bump_sequence();
  expect_error([&] { orvik::read_frame(writer.channel(), 0, true); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  expect_error([&] { orvik::poll_frame(writer.channel(), 0); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  // Even again, and the record is unchanged, so the same frame can be read.
  writer.bump_sequence();
  EXPECT_EQ(orvik::poll_frame(writer.channel(), 0).width, 1920u);
}

TEST(FrameChannel, SizeLimit) {
  TestWriter writer;
  writer.publish(1, 1);
  // 8192 x 8192 x 4 bytes is exactly the limit; one more row is not.
  writer.put32(kWidthOffset, 8192);
  // Stride and width are changed together, since a mismatch would be refused before the size limit
  // could be tested.
  writer.put32(kStrideOffset, 8192 * 4);
  writer.put32(kHeightOffset, 8192);
  // Read without pixels because the real pixel object is still 4 bytes long. The record claims
  // 268435456 bytes, equal to kMaxPixelBytes, and equality is allowed.
  EXPECT_EQ(orvik::read_frame(writer.channel(), 0, false).height, 8192u);
  writer.put32(kHeightOffset, 8193);
  expect_error([&] { orvik::read_frame(writer.channel(), 0, false); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
  // A pixel mapping shorter than the metadata claims is never read past its end.
  writer.put32(kHeightOffset, 2);
  // The record now claims 8192 x 4 x 2 = 65536 bytes against an object of 4, so the mapping is
  // refused by its length.
  expect_error([&] { orvik::poll_frame(writer.channel(), 0); }, "FRAME_UNAVAILABLE",
               "No complete display frame is available yet");
}

TEST(FrameChannel, ProtocolMismatches) {
  struct Case {
    size_t offset;
    uint32_t value;
  } cases[] = {{kMagicOffset, 0x564D4632}, {kVersionOffset, 2}};
  for (const auto& c : cases) {
    TestWriter writer;
    // The counter is still 0 here, which alone would mean a retry; the mismatch wins because magic
    // and version are checked first.
    writer.put32(c.offset, c.value);  // before any frame: refused at the first attempt
    expect_error([&] { orvik::read_frame(writer.channel(), 0, true); }, "PROTOCOL_MISMATCH",
                 "Unsupported display stream protocol");
  }
  TestWriter writer;
  writer.publish(1, 1);
  // Fills all 128 bytes without a NUL, so the length found equals the field size and the name is
  // refused.
  std::string unterminated(kNameSize, 'n');
  for (size_t i = 0; i < kNameSize; i += 4) {
    uint32_t word;
    std::memcpy(&word, unterminated.data() + i, 4);
    writer.put32(kNameOffset + i, word);
  }
  // The name is checked even when no pixels are wanted.
  expect_error([&] { orvik::read_frame(writer.channel(), 0, false); }, "PROTOCOL_MISMATCH",
               "Invalid pixel mapping name");
  // An unchanged frame is answered before the name is looked at.
  EXPECT_EQ(orvik::read_frame(writer.channel(), 1, true).frame_counter, 0u);
}

TEST(FrameChannel, ChannelsOfAnotherUserAreNotRead) {
  // Changing an owner takes root, and root could open the object whatever its mode, so a refusal
  // here comes from the owner check and not from file permissions.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the channel away";
  TestWriter writer;
  writer.publish(1, 1);
  int fd = ::shm_open(orvik::shared_memory_name(writer.channel()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  expect_error([&] { orvik::poll_frame(writer.channel(), 0); }, "FRAME_UNAVAILABLE",
               "Display stream is not available yet");
}

// Reads 2000 frames while another thread publishes as fast as its short sleep allows. Being
// refused is acceptable; a frame with mixed pixels is not.
TEST(FrameChannel, TornFramesAreNeverReturned) {
  TestWriter writer;
  writer.publish(64, 48);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint32_t round = 0;
    while (!stop) {
      // Resize now and then, so that the pixel mapping changes under readers.
      writer.publish(++round % 50 == 0 ? 80 : 64, 48);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that was not joined
  // would end the process. Declared after the writer, this is destroyed before it, so the producer
  // has stopped when the mappings go.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, producer};
  int complete = 0;
  for (int i = 0; i < 2000; ++i) {
    orvik::DisplayFrame f;
    try {
      // "Local\orvik-frame-" is 18 characters, so substr leaves the runtime identifier and the
      // same channel name is built again. A last counter of 0 asks for the full frame each time.
      f = orvik::read_frame(orvik::frame_channel_name(writer.channel().substr(18)), 0, true);
    } catch (const orvik::Error& e) {
      // Twenty attempts can all collide with the producer, so this error is skipped. Any other
      // code, such as a protocol mismatch, would mean that a torn record was believed.
      ASSERT_EQ(e.code, "FRAME_UNAVAILABLE");
      continue;
    }
    ++complete;
    ASSERT_EQ(f.pixels.size(), static_cast<size_t>(f.width) * 4 * f.height);
    auto expected = static_cast<uint32_t>(f.frame_counter);
    // One pixel left from an earlier publication, or already from the next, differs from this
    // frame's counter.
    for (size_t p = 0; p < f.pixels.size(); p += 4) {
      uint32_t pixel;
      std::memcpy(&pixel, f.pixels.data() + p, 4);
      ASSERT_EQ(pixel, expected) << "frame " << f.frame_counter << " byte " << p;
    }
  }
  // Without this the test would pass even if every read had been refused.
  EXPECT_GT(complete, 0);
}

// The polling reader: whole frames, then only what changed, nothing for a
// counter that moved over the same picture, and never a torn frame.
TEST(FrameChannel, ReaderReportsWhatChanged) {
  orvik::FrameReader reader;
  orvik::DisplayFrame f;
  orvik::DamageRect d;
  {
    TestWriter writer;
    writer.publish(64, 48);
    // `f` is still empty, so the sizes differ and the damage is the whole frame.
    ASSERT_TRUE(reader.poll(writer.channel(), f, d));
    EXPECT_EQ((std::vector<uint32_t>{d.left, d.top, d.right, d.bottom}), (std::vector<uint32_t>{0, 0, 64, 48}));
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.pixels.size(), 64u * 48 * 4);
    // The counter equals the one `f` now holds, so nothing is reported.
    EXPECT_FALSE(reader.poll(writer.channel(), f, d));

    // The index is past the end, so the counter moves from 1 to 2 over identical pixels: true is
    // returned with empty damage, and `f` takes the new counter.
    writer.republish(size_t(-1), 0);
    ASSERT_TRUE(reader.poll(writer.channel(), f, d));
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(f.frame_counter, writer.counter());

    // Pixel 1290 is column 10 of row 20. Right and bottom are exclusive, so one pixel gives the
    // rectangle 10, 20, 11, 21.
    writer.republish(20 * 64 + 10, 0xABCDEF);
    ASSERT_TRUE(reader.poll(writer.channel(), f, d));
    EXPECT_EQ((std::vector<uint32_t>{d.left, d.top, d.right, d.bottom}), (std::vector<uint32_t>{10, 20, 11, 21}));
    uint32_t pixel;
    std::memcpy(&pixel, f.pixels.data() + (20 * 64 + 10) * 4, 4);
    EXPECT_EQ(pixel, 0xABCDEFu);

    writer.publish(80, 48);  // a new size: a new pixel object
    ASSERT_TRUE(reader.poll(writer.channel(), f, d));
    // The 64 x 48 picture held cannot be compared with an 80 x 48 one, so the damage covers all of
    // the new frame.
    EXPECT_EQ((std::vector<uint32_t>{d.right, d.bottom}), (std::vector<uint32_t>{80, 48}));
    EXPECT_EQ(f.pixels.size(), 80u * 48 * 4);

    // A writer mid-update: an error, and the frame held stays.
    const orvik::DisplayFrame held = f;
    // The odd sequence is seen before the new counter is looked at, so the poll throws instead of
    // reporting a change.
    writer.bump_sequence();
    writer.put64(kCounterOffset, writer.counter() + 1);
    expect_error([&] { reader.poll(writer.channel(), f, d); }, "FRAME_UNAVAILABLE",
                 "No complete display frame is available yet");
    EXPECT_EQ(f.frame_counter, held.frame_counter);
    EXPECT_EQ(f.pixels, held.pixels);
    writer.bump_sequence();
  }
  // Let go, the next poll opens the channel again and reads it whole.
  {
    TestWriter writer;
    writer.publish(8, 8);
    orvik::DisplayFrame g;
    ASSERT_TRUE(reader.poll(writer.channel(), g, d));
    // Drops the mappings and the scratch buffer but not `g`, which belongs to the caller.
    reader.release();
    writer.republish(0, 7);
    ASSERT_TRUE(reader.poll(writer.channel(), g, d));
    // Only pixel 0 differs, 7 against the 1 that `g` holds. The damage is measured against the
    // caller's frame, so it stays small although the reader had to map everything again.
    EXPECT_EQ((std::vector<uint32_t>{d.left, d.top, d.right, d.bottom}), (std::vector<uint32_t>{0, 0, 1, 1}));
  }
  // The channel removed: the reader lets its mappings go and says so.
  expect_error([&] { reader.poll(orvik::frame_channel_name("run-" + orvik::uuid()), f, d); }, "FRAME_UNAVAILABLE",
               "Display stream is not available yet");
}

TEST(FrameChannel, ReaderNeverReturnsATornFrame) {
  TestWriter writer;
  writer.publish(64, 48);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint32_t round = 0;
    while (!stop) {
      writer.publish(++round % 50 == 0 ? 80 : 64, 48);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, producer};
  // One reader serves all the polls, so the mapping it keeps is replaced under it at each resize.
  // That path does not exist for read_frame, which maps anew each time.
  orvik::FrameReader reader;
  orvik::DisplayFrame f;
  orvik::DamageRect d;
  int complete = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      // False means the producer has not published since the last success; such rounds are not
      // counted. `f` carries over between rounds, so most comparisons run against an earlier
      // frame.
      if (!reader.poll(writer.channel(), f, d)) continue;
    } catch (const orvik::Error& e) {
      ASSERT_EQ(e.code, "FRAME_UNAVAILABLE");
      continue;
    }
    ++complete;
    // Checks the pixels after the swap with the scratch buffer: a buffer left over from the other
    // size would fail here.
    ASSERT_EQ(f.pixels.size(), static_cast<size_t>(f.width) * 4 * f.height);
    const auto expected = static_cast<uint32_t>(f.frame_counter);
    for (size_t p = 0; p < f.pixels.size(); p += 4) {
      uint32_t pixel;
      std::memcpy(&pixel, f.pixels.data() + p, 4);
      ASSERT_EQ(pixel, expected) << "frame " << f.frame_counter << " byte " << p;
    }
  }
  EXPECT_GT(complete, 0);
}

// A pixel object cut short under the reader's mapping makes the frame
// incomplete; it never ends the process, and the reader recovers.
TEST(FrameChannel, ReaderSurvivesAPixelObjectCutShort) {
  TestWriter writer;
  writer.publish(64, 48);
  orvik::FrameReader reader;
  orvik::DisplayFrame f;
  orvik::DamageRect d;
  ASSERT_TRUE(reader.poll(writer.channel(), f, d));
  // The two rounds fault in different places: with a frame of the same size held, in the
  // comparison; with an empty one, in the copy. The second round also shows that the handler works
  // again after a first jump out of it.
  for (const bool compared : {true, false}) {
    if (!compared) f = orvik::DisplayFrame();  // a new viewer copies the whole frame
    // The object keeps its name and the record its size, so the reader sees no reason to map again
    // and reads through a mapping with nothing behind it.
    writer.truncate_pixels(0);
    writer.republish(SIZE_MAX, 0);  // only the counter moves: the writer cannot touch the pixels now
    expect_error([&] { reader.poll(writer.channel(), f, d); }, "FRAME_UNAVAILABLE",
                 "No complete display frame is available yet");
    // Back to the full 12288 bytes, which read as zeros. The reader dropped its mapping after the
    // fault, so this poll opens the object afresh and finds it long enough.
    writer.truncate_pixels(64 * 48 * 4);
    writer.republish(5, 9);
    ASSERT_TRUE(reader.poll(writer.channel(), f, d));
    uint32_t pixel;
    std::memcpy(&pixel, f.pixels.data() + 5 * 4, 4);
    EXPECT_EQ(pixel, 9u);
  }
  // A fault anywhere else is still a fault.
  EXPECT_DEATH({ *static_cast<volatile int*>(nullptr) = 1; }, "");
}

}  // namespace
