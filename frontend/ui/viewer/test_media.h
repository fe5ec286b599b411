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
