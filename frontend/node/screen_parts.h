// A picture of the node's own form read while its bytes arrive, each image
// chunk inflated on a thread of its own: the node deflates its pictures in
// strips that each start afresh and end on a byte boundary, one image chunk
// a strip, so the strips can be inflated side by side. What this reader
// takes is exactly what a decode of the whole takes; anything it cannot
// prove so it declines, and the whole is decoded instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik {

// adler32 of `size` bytes continuing `adler`, as zlib's adler32 gives it.
std::uint32_t node_screen_adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t size);

class NodeScreenParts {
 public:
  // The picture's bytes are read from `data` as `filled` grows under
  // `mutex` (`more` notified): `size` bytes in all. The pixels go to
  // `bgra` (width x height, blue, green, red and 255).
  NodeScreenParts(const char* data, std::uint64_t size, std::uint32_t width, std::uint32_t height,
                  std::mutex& mutex, std::condition_variable& more, const std::uint64_t& filled, const bool& done,
                  std::vector<std::uint8_t>& bgra);
  ~NodeScreenParts();
  NodeScreenParts(const NodeScreenParts&) = delete;
  NodeScreenParts& operator=(const NodeScreenParts&) = delete;
  // Waits for the reader (`done` set, or every byte in); whether it took the
  // picture, every pixel of it in `bgra`.
  bool finish();
  // The image chunks it inflated side by side (0 until finished).
  std::size_t parts() const;

  // Whether this way of reading is on (ORVIK_SCREEN_PARTS=0 turns it off;
  // read for each picture).
  static bool enabled();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik
