// Reading side of the engine's frame channel.
//
// The engine publishes the guest screen into two POSIX shared-memory
// objects: a 176-byte metadata record guarded by a sequence counter and a
// pixel object (x8r8g8b8, rows without gaps). A channel name "Local\NAME"
// is the shared-memory object "/NAME". The reader never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

struct DisplayFrame {
  bool cursor_composited = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t generation = 0;
  uint64_t frame_counter = 0;
  uint64_t published_us = 0;
  std::vector<uint8_t> pixels;
  // The whole picture as the checked PNG it came in, when it came as one
  // (a frame of another node); empty otherwise.
  std::string png;
};

// Layout of the metadata record, shared with the writer.
namespace frame_layout {
inline constexpr uint32_t kMagic = 0x564D4631;
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMetadataSize = 176;
inline constexpr size_t kNameSize = 128;
inline constexpr uint64_t kMaxPixelBytes = 0x10000000;
inline constexpr size_t kMagicOffset = 0, kVersionOffset = 4, kSequenceOffset = 8, kGenerationOffset = 12,
                        kWidthOffset = 16, kHeightOffset = 20, kStrideOffset = 24, kFlagsOffset = 28,
                        kCounterOffset = 32, kPublishedOffset = 40, kNameOffset = 48;
}  // namespace frame_layout

// "Local\orvik-frame-" + the runtime identifier, unchecked.
std::string frame_channel_name(const std::string& runtime_id);

// The POSIX shared-memory name of a channel or pixel mapping name:
// "Local\NAME" and "NAME" both give "/NAME".
std::string shared_memory_name(const std::string& name);

// The newest frame, waiting up to 20 attempts for a consistent one. A
// result with all members zero and no pixels means that the published frame
// is the one numbered `last_counter`. Errors: FRAME_UNAVAILABLE "Display
// stream is not available yet", "Cannot map display metadata", "No complete
// display frame is available yet"; PROTOCOL_MISMATCH "Unsupported display
// stream protocol", "Invalid pixel mapping name".
DisplayFrame read_frame(const std::string& channel, uint64_t last_counter, bool want_pixels);
// One attempt with pixels, no waiting.
DisplayFrame poll_frame(const std::string& channel, uint64_t last_counter);
// Nothing to release: readers keep nothing open between calls.
void release_frame(const std::string& channel);

struct DamageRect;

// A reader for a window that polls a channel every few milliseconds: it
// keeps the channel's two mappings between polls (opened again when the
// channel, the pixel object's name or its size changes, or an object was
// unlinked), and copies the pixels only when they differ from those held.
class FrameReader {
 public:
  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One attempt, as poll_frame. False when the published frame is the one
  // `frame` holds (its frame_counter). Otherwise true: `frame` is the
  // published frame and `damage` the area whose pixels differ from those it
  // held (the whole frame when its size differs; empty when only the
  // counter moved). On every failure `frame` stays as it was. Errors as
  // poll_frame's.
  bool poll(const std::string& channel, DisplayFrame& frame, DamageRect& damage);
  // Lets the mappings go (a reader whose machine stopped holds no memory).
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Frame channels whose engine has ended. A killed engine, or an engine whose
// supervisor was killed, never unlinks its objects, so the supervisor notes
// each channel in the machine directory (frame-channels/<runtime id>) before
// its engine starts and forgets it once the channel is removed.
//
// Unlinks the channel's metadata object and the pixel object it names, each
// only when it is of this system ("orvik-" names) and owned by this user.
void remove_frame_channel(const std::string& channel);
void note_frame_channel(const std::filesystem::path& vm_dir, const std::string& runtime_id);
void forget_frame_channel(const std::filesystem::path& vm_dir, const std::string& runtime_id);
// Removes every noted channel of the machine and `last_channel` (the one its
// last runtime record names, when not empty). Only for a caller that holds
// the machine's runtime lock: no engine of the machine is alive then.
void sweep_frame_channels(const std::filesystem::path& vm_dir, const std::string& last_channel);
// Everything the machine's earlier runs may have left: the noted frame
// channels, and the frame channel and the network broker channels that its
// last runtime record (runtime.json) names. Same rule: only for a caller
// that holds the machine's runtime lock.
void sweep_machine_channels(const std::filesystem::path& vm_dir);

}  // namespace orvik
