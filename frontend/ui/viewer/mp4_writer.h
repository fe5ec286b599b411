// A fragmented MP4 (ISO base media file) writer for one H.264 video track.
//
// The file starts with ftyp and a moov that holds no samples (its mvex
// announces fragments); every fragment is a moof with one traf (tfhd, tfdt
// with the fragment's start time, trun) followed by its mdat, written with
// one call. A file cut off after any fragment therefore still plays up to
// that fragment. A fragment ends after one second of samples, before a key
// frame, and where the next sample's time is not the end of the previous one
// (a jump), so the new fragment starts at the new time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

class FragmentedMp4Writer {
 public:
  static constexpr uint32_t kTimescale = 10000000;

  // Creates `path` as a new file (mode 0600); an existing name, a link
  // included, is never opened: ALREADY_EXISTS "Recording output was claimed
  // by another writer". Other failures: IO_ERROR.
  explicit FragmentedMp4Writer(const std::filesystem::path& path);
  ~FragmentedMp4Writer();
  FragmentedMp4Writer(const FragmentedMp4Writer&) = delete;
  FragmentedMp4Writer& operator=(const FragmentedMp4Writer&) = delete;

  // Writes ftyp and moov for a width x height stream with these parameter
  // sets (NAL units without start codes). Once, before the first sample.
  void begin(uint32_t width, uint32_t height, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
  bool begun() const { return begun_; }

  // One access unit: its NAL units each preceded by a 4-byte big-endian
  // length; `time` and `duration` in units of 1/kTimescale s.
  void add_sample(uint64_t time, uint32_t duration, const uint8_t* data, size_t size, bool key);

  // Writes the pending fragment, flushes the file to disk and closes it.
  void finish();

  uint64_t bytes_written() const { return offset_; }

 private:
  struct Sample {
    uint32_t duration, size;
    bool key;
  };
  void flush_fragment();
  void write_all(const std::vector<uint8_t>& bytes);

  int fd_ = -1;
  bool begun_ = false;
  uint64_t offset_ = 0;
  uint32_t sequence_ = 0;
  uint64_t fragment_start_ = 0;
  uint64_t fragment_end_ = 0;
  std::vector<Sample> samples_;
  std::vector<uint8_t> payload_;
};

}  // namespace orvik
