// The display side of a frame channel for the recorder's tests: it takes
// over a channel that an engine created (or creates one) and publishes
// solid pictures under the channel's sequence counter, as the engine's
// display listener does.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/platform/frame_channel.h"

namespace orvik_test {

class FrameWriter {
 public:
  // Maps the channel's metadata; `create` makes a new channel, else it must exist.
  bool open(const std::string& channel, bool create) {
    channel_ = channel;
    const std::string shm = orvik::shared_memory_name(channel);
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return false;
    created_ = create;
    if (create && ::ftruncate(fd, orvik::frame_layout::kMetadataSize) != 0) {
      ::close(fd);
      return false;
    }
    void* view = ::mmap(nullptr, orvik::frame_layout::kMetadataSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) return false;
    meta_ = static_cast<unsigned char*>(view);
    put32(orvik::frame_layout::kMagicOffset, orvik::frame_layout::kMagic);
    put32(orvik::frame_layout::kVersionOffset, orvik::frame_layout::kVersion);
    std::memcpy(&counter_, meta_ + orvik::frame_layout::kCounterOffset, 8);
    std::memcpy(&generation_, meta_ + orvik::frame_layout::kGenerationOffset, 4);
    return true;
  }

  ~FrameWriter() {
    if (pixels_) ::munmap(pixels_, pixel_bytes_);
    for (const std::string& name : pixel_names_) ::shm_unlink(orvik::shared_memory_name(name).c_str());
    if (meta_) ::munmap(meta_, orvik::frame_layout::kMetadataSize);
    if (created_) ::shm_unlink(orvik::shared_memory_name(channel_).c_str());
  }

  // One picture of `bgrx` pixels (blue in the low byte); a new size gets a
  // new pixel mapping and generation, as a guest mode change does.
  void publish(uint32_t width, uint32_t height, uint32_t bgrx) {
    publish_with(width, height, [&](uint32_t* pixels, size_t count) { std::fill(pixels, pixels + count, bgrx); });
  }

  // A picture of full-screen detail that differs in every pixel from one
  // seed to the next: what a guest that rewrites its whole screen shows.
  void publish_noise(uint32_t width, uint32_t height, uint64_t seed) {
    publish_with(width, height, [&](uint32_t* pixels, size_t count) {
      uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
      for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pixels[i] = uint32_t(x) & 0x00FFFFFF;
      }
    });
  }

  // One picture whose pixels `fill` writes.
  template <typename Fill>
  void publish_with(uint32_t width, uint32_t height, const Fill& fill) {
    using namespace orvik::frame_layout;
    sequence().fetch_add(1);
    if (width != width_ || height != height_ || !pixels_) {
      if (pixels_) ::munmap(pixels_, pixel_bytes_);
      pixels_ = nullptr;
      ++generation_;
      const std::string name = "orvik-test-pixels-" + std::to_string(::getpid()) + "-" + std::to_string(generation_);
      pixel_bytes_ = size_t(width) * height * 4;
      int fd = ::shm_open(orvik::shared_memory_name(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0 && ::ftruncate(fd, off_t(pixel_bytes_)) == 0) {
        void* view = ::mmap(nullptr, pixel_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) pixels_ = static_cast<uint32_t*>(view);
      }
      if (fd >= 0) ::close(fd);
      pixel_names_.push_back(name);
      std::memset(meta_ + kNameOffset, 0, kNameSize);
      std::memcpy(meta_ + kNameOffset, name.c_str(), name.size());
      width_ = width;
      height_ = height;
    }
    if (pixels_) fill(pixels_, size_t(width) * height);
    put32(kGenerationOffset, generation_);
    put32(kWidthOffset, width);
    put32(kHeightOffset, height);
    put32(kStrideOffset, width * 4);
    put32(kFlagsOffset, 0);
    put64(kCounterOffset, ++counter_);
    put64(kPublishedOffset, counter_ * 1000);
    sequence().fetch_add(1);
  }

 private:
  std::atomic_ref<uint32_t> sequence() {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(meta_ + orvik::frame_layout::kSequenceOffset));
  }
  void put32(size_t offset, uint32_t v) { std::memcpy(meta_ + offset, &v, 4); }
  void put64(size_t offset, uint64_t v) { std::memcpy(meta_ + offset, &v, 8); }

  std::string channel_;
  bool created_ = false;
  unsigned char* meta_ = nullptr;
  uint32_t* pixels_ = nullptr;
  size_t pixel_bytes_ = 0;
  uint32_t width_ = 0, height_ = 0, generation_ = 0;
  uint64_t counter_ = 0;
  std::vector<std::string> pixel_names_;
};

}  // namespace orvik_test
