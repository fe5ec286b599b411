// What the recorder's tests read back from MP4 files: ffprobe's view of the
// stream and its packets, the decoder's complaints and the decoded pictures.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace orvik_test {

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command line made only of the test's own paths and words;
// standard error goes with standard output when `merge`.
inline Run shell(const std::string& line, bool merge = false) {
  Run r;
  FILE* pipe = ::popen((line + (merge ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!pipe) return r;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

inline Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// ffprobe's streams and packets of the file.
inline Json::Value probe(const std::string& file) {
  return parse_json(shell("ffprobe -v error -print_format json -show_streams -show_packets " + quoted(file)).out);
}

// The sync-sample mark of each sample, in order, as the file's sample
// tables hold it: the movie's sample-to-sync table for samples of the movie
// box, then each fragment run's flags (or its track defaults). ffprobe's
// packet flags come from its own parse of the pictures, not from these.
inline std::vector<bool> sync_samples(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > bytes.size()) return 0;
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  constexpr uint32_t kNonSync = 0x00010000;
  std::vector<bool> marks;
  uint32_t track_default = 0, fragment_default = 0;
  // Walks the boxes in [begin, end), descending into the containers.
  std::function<void(size_t, size_t)> walk = [&](size_t begin, size_t end) {
    for (size_t at = begin; at + 8 <= end;) {
      const uint32_t size = u32(at);
      const std::string type = bytes.substr(at + 4, 4);
      if (size < 8 || at + size > end) return;
      const size_t body = at + 8;
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "mvex" ||
          type == "moof" || type == "traf") {
        if (type == "traf") fragment_default = track_default;
        walk(body, at + size);
      } else if (type == "trex") {
        track_default = u32(body + 20);
      } else if (type == "tfhd") {
        const uint32_t flags = u32(body) & 0xFFFFFF;
        size_t field = body + 8;
        for (uint32_t bit : {0x01u, 0x02u, 0x08u, 0x10u}) field += (flags & bit) ? (bit == 0x01 ? 8 : 4) : 0;
        if (flags & 0x20) fragment_default = u32(field);
      } else if (type == "trun") {
        const uint32_t flags = u32(body) & 0xFFFFFF;
        const uint32_t count = u32(body + 4);
        size_t field = body + 8 + ((flags & 0x01) ? 4 : 0);
        uint32_t first = fragment_default;
        if (flags & 0x04) {
          first = u32(field);
          field += 4;
        }
        for (uint32_t i = 0; i < count; ++i) {
          if (flags & 0x100) field += 4;
          if (flags & 0x200) field += 4;
          uint32_t sample = i == 0 ? first : fragment_default;
          if (flags & 0x400) {
            sample = u32(field);
            field += 4;
          }
          if (flags & 0x800) field += 4;
          marks.push_back(!(sample & kNonSync));
        }
      } else if (type == "stss") {
        // Samples of the movie box itself: the recorder writes none.
        if (u32(body + 4) != 0) marks.push_back(false);
      }
      at += size;
    }
  };
  walk(0, bytes.size());
  return marks;
}

// Where the file's sync-sample marks and the decoder's key pictures part:
// "" when every sample marked as a sync sample decodes to a key picture
// and every key picture is so marked, one line per picture that differs
// otherwise (there are no reordered pictures, so samples and pictures pair
// in order).
inline std::string sync_marks_against_key_pictures(const std::string& file) {
  const std::vector<bool> marks = sync_samples(file);
  const Json::Value frames =
      parse_json(shell("ffprobe -v error -print_format json -show_frames -show_entries frame=key_frame,pict_type " +
                       quoted(file))
                     .out)["frames"];
  if (marks.empty() || marks.size() != frames.size()) {
    return std::to_string(marks.size()) + " samples, " + std::to_string(frames.size()) + " pictures\n";
  }
  std::string differences;
  for (Json::ArrayIndex i = 0; i < frames.size(); ++i) {
    const bool key = frames[i]["key_frame"].asInt() == 1;
    if (marks[i] != key) {
      differences += "picture " + std::to_string(i) + " (" + frames[i]["pict_type"].asString() + "): " +
                     (marks[i] ? "sync sample, no key picture\n" : "key picture, no sync sample\n");
    }
  }
  return differences;
}

// What the decoder says about the whole file ("" for a sound file).
inline std::string decode_errors(const std::string& file) {
  return shell("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null -", true).out;
}

// The decoded pictures, each scaled to 16 x 16 RGB pixels; their mean colour.
struct Rgb {
  int r, g, b;
};
inline std::vector<Rgb> mean_colours(const std::string& file) {
  const Run raw = shell("ffmpeg -nostdin -v error -i " + quoted(file) +
                        " -fps_mode passthrough -vf scale=16:16 -pix_fmt rgb24 -f rawvideo -");
  std::vector<Rgb> colours;
  const size_t frame = 16 * 16 * 3;
  for (size_t at = 0; at + frame <= raw.out.size(); at += frame) {
    long sum[3] = {0, 0, 0};
    for (size_t i = 0; i < frame; ++i) sum[i % 3] += static_cast<unsigned char>(raw.out[at + i]);
    colours.push_back({int(sum[0] / 256), int(sum[1] / 256), int(sum[2] / 256)});
  }
  return colours;
}

// For each decoded picture, the standard deviation of the grey levels of
// its top-left 32 x 32 pixels (unscaled): near 0 for a calm screen, high
// for fine detail.
inline std::vector<double> detail_spread(const std::string& file) {
  const Run raw = shell("ffmpeg -nostdin -v error -i " + quoted(file) +
                        " -fps_mode passthrough -vf crop=32:32:0:0 -pix_fmt gray -f rawvideo -");
  std::vector<double> spreads;
  const size_t frame = 32 * 32;
  for (size_t at = 0; at + frame <= raw.out.size(); at += frame) {
    double sum = 0, squares = 0;
    for (size_t i = 0; i < frame; ++i) {
      const double v = static_cast<unsigned char>(raw.out[at + i]);
      sum += v;
      squares += v * v;
    }
    const double mean = sum / frame;
    spreads.push_back(std::sqrt(std::max(0.0, squares / frame - mean * mean)));
  }
  return spreads;
}

// floor(n * 10000000 / fps) for some n: the slot of a sample time, or -1.
inline long long slot_of(long long pts, unsigned fps) {
  const long long n = (pts * fps + 9999999) / 10000000;
  return n * 10000000 / fps == pts ? n : -1;
}

}  // namespace orvik_test
