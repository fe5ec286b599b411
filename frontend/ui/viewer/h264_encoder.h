// The recorder's H.264 software encoder: OpenH264, loaded at run time from
// libopenh264.so.7 (never linked), so that a host without it still runs
// machines and every command; only recording then fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvik {

// The encoder library's entry points, loaded once per process. Throws
// RECORDING_UNAVAILABLE when the library or an entry point is missing; what
// was loaded is released again and the next call tries anew.
struct H264Library;
const H264Library& h264_library();

// One encoded picture: its NAL units other than the parameter sets, each
// preceded by its 4-byte big-endian length (MP4 sample form); empty when the
// encoder skipped the picture.
struct H264Picture {
  std::vector<uint8_t> data;
  bool key = false;
  // The encoder refused the picture twice (it was started afresh each time).
  bool refused = false;
};

class H264Encoder {
 public:
  // A single-layer stream of this size and rate under bit-rate control with
  // an IDR picture every 10 * `fps` pictures (every 10 seconds: an IDR
  // picture of a screen full of detail costs as much as a second of the
  // stream, so one a second could not keep the rate). Failing library calls throw
  // RECORDING_FAILED with the step's message and details {"hresult"}, the
  // call's result as an unsigned 32-bit number.
  H264Encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Encodes one NV12 picture of the encoder's size. A picture the library
  // refuses restarts the encoder and is encoded once more (an IDR picture);
  // refused again, `out.refused` is set and the next picture starts anew.
  void encode(const std::vector<uint8_t>& nv12, uint64_t time_ms, H264Picture& out);

  // The parameter sets (without start codes), known from construction on.
  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }
  // Pictures the library refused at the first attempt.
  uint64_t refused() const { return refused_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint32_t width_, height_;
  std::vector<uint8_t> sps_, pps_;
  std::vector<uint8_t> u_, v_;
  uint64_t refused_ = 0;
};

// Throws RECORDING_FAILED with `step` and details {"hresult": code as an
// unsigned 32-bit number} when `code`, an OpenH264 result, is not 0 (its
// success).
void check_h264(long code, const char* step);

}  // namespace orvik
