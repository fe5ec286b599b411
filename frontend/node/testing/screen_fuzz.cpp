// Random and mutated chunk messages into orvik::node_screen_chunk_data and
// random, mutated and truncated pictures (their digests made to match, so
// that the decoder is reached) into orvik::validate_node_screen_png. Every
// call must return or throw orvik::Error and (in a sanitizer build) touch
// no memory it does not own.
// Usage: node_screen_fuzz SECONDS [SEED]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frontend/node/screen.h"
#include "frontend/platform/base64.h"
#include "frontend/platform/display_png.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

// Each round makes one fresh picture and uses it twice. Its leading piece goes out as a chunk
// whose text or members may be altered, then the whole picture is damaged and validated under a
// description computed after the damage. The choices of a round all draw on this one generator, so
// adding or reordering a draw changes what a given seed replays.
std::mt19937_64 rng;
// `n` must not be zero, as the remainder would be undefined; callers that pick a position check
// for an empty string or add one.
std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

Json::Value target() {
  const std::string node = "node-" + std::string(32, 'a'), vm = "vm-" + std::string(32, '1');
  return orvik::object({{"schema", "orvik-vm-target/1"}, {"ref", node + "/" + vm}, {"node_id", node},
                        {"root_id", "root-" + std::string(32, 'b')}, {"vm_id", vm}, {"placement_revision", 1}});
}

// Byte count and digest come from the `png` passed in, while `width` and `height` are taken on
// trust from the caller and not read from the picture.
Json::Value description(const std::string& png, std::uint32_t width, std::uint32_t height) {
  return orvik::object(
      {{"schema", "orvik-node-screen/1"}, {"request_id", "r1"}, {"target", target()}, {"node_revision", 1},
       {"config_revision", 1}, {"observed_at", "2026-01-01T00:00:00Z"}, {"runtime_id", "run-1"}, {"frame_id", 1},
       {"width", width}, {"height", height}, {"cursor_composited", false}, {"absolute_input", false},
       {"relative_input", true},
       {"transfer", orvik::object({{"id", "screen-" + std::string(32, 'f')}, {"format", "png"},
                                   {"bytes", Json::UInt64(png.size())}, {"sha256", orvik::digest(png)},
                                   {"chunk_bytes", 262144}})}});
}

// A picture of a random size and content, encoded as the node encodes frames.
std::string picture(std::uint32_t& width, std::uint32_t& height) {
  width = 1 + static_cast<std::uint32_t>(pick(300));
  height = 1 + static_cast<std::uint32_t>(pick(300));
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  // One draw settles the whole picture: an odd value gives noise, which hardly compresses, an even
  // one the repeating bytes 0 to 6, which pack small.
  const std::uint64_t style = rng();
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = style & 1 ? static_cast<std::uint8_t>(rng()) : i % 7;
  return orvik::encode_display_png(pixels, width, height, 0, 0, width, height);
}

// Damage of a few kinds; the header's size is sometimes rewritten with its CRC made good.
void mutate(std::string& bytes) {
  switch (pick(5)) {
    case 0:
      for (std::size_t n = 1 + pick(8); n > 0 && !bytes.empty(); --n) bytes[pick(bytes.size())] = static_cast<char>(rng());
      break;
    case 1:
      // The new length runs from 0 to the full size, so the result may be empty or unchanged.
      bytes.resize(pick(bytes.size() + 1));
      break;
    case 2:
      bytes.insert(pick(bytes.size() + 1), std::string(1 + pick(64), static_cast<char>(rng())));
      break;
    case 3:
      // Signature 8, chunk length 4, type 4, IHDR data 13 and CRC 4 make the 33 bytes touched
      // below.
      if (bytes.size() >= 33) {
        // Width is in bytes 16 to 19 and height in 20 to 23, high byte first. Three times in four
        // a byte stays small (0, or below 64 in the low bytes 19 and 23), so modest sizes turn up
        // beside huge ones.
        for (int i = 16; i < 24; ++i) bytes[i] = static_cast<char>(pick(4) == 0 ? rng() : (i % 4 == 3 ? rng() % 64 : 0));
        // The CRC covers type and data, 4 + 13 = 17 bytes from offset 12, but not the length.
        const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
        for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
      }
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: node_screen_fuzz SECONDS [SEED]\n");
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  rng.seed(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long long rounds = 0;
  std::map<std::string, unsigned long long> outcomes;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n-_";
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    std::uint32_t width = 0, height = 0;
    std::string png = picture(width, height);
    // A chunk of the picture, its text and members changed at random.
    {
      const Json::Value d = description(png, width, height);
      // A picture above 262144 bytes gives only its first piece here, and `final` is then false.
      const std::string part = png.substr(0, 262144);
      Json::Value chunk = orvik::object(
          {{"schema", "orvik-node-screen-chunk/1"}, {"request_id", "r1"}, {"target", target()},
           {"transfer_id", d["transfer"]["id"]}, {"offset", 0}, {"final", part.size() == png.size()},
           {"chunk_sha256", orvik::digest(part)}, {"data", orvik::base64_encode(part)}});
      std::string text = chunk["data"].asString();
      switch (pick(6)) {
        case 0:
          // The 68 characters include a line end and the URL-safe signs, so the text stays close
          // to base64 without always being valid.
          for (std::size_t n = 1 + pick(4); n > 0 && !text.empty(); --n) text[pick(text.size())] = alphabet[pick(68)];
          break;
        case 1:
          text.resize(pick(text.size() + 1));
          break;
        case 2:
          chunk["offset"] = pick(2) ? Json::Value(static_cast<Json::Int64>(rng())) : Json::Value(-1);
          break;
        case 3:
          chunk["final"] = !chunk["final"].asBool();
          break;
        case 4:
          // An answer envelope in place of a chunk; `ok`, the code and the request id are drawn
          // separately, so they may contradict each other.
          chunk = orvik::object({{"schema_version", 1}, {"request_id", pick(2) ? "r1" : "r2"}, {"ok", pick(2) == 0},
                                 {"data", Json::Value()},
                                 {"error", orvik::object({{"code", pick(2) ? "CONFIG_CHANGED" : "bad"},
                                                          {"message", "x"}})}});
          break;
        default:
          break;
      }
      // The envelope of case 4 has null data and must keep it, hence the check for a string.
      if (chunk.isMember("data") && chunk["data"].isString()) chunk["data"] = text;
      // Only orvik::Error is counted; another exception leaves main and ends the run abnormally.
      try {
        orvik::node_screen_chunk_data(chunk, d, 0);
        ++outcomes["chunk accepted"];
      } catch (const orvik::Error& e) {
        ++outcomes["chunk " + e.code];
      }
    }
    // The whole picture, damaged, under a description whose digest matches it.
    mutate(png);
    // Anything cut to 32 bytes or fewer is skipped, as it can't hold a complete header.
    if (png.size() > 32 && png.size() <= 67108864) {
      try {
        orvik::validate_node_screen_png({description(png, width, height), png});
        ++outcomes["png accepted"];
      } catch (const orvik::Error& e) {
        ++outcomes["png " + e.code];
      }
    }
  }
  std::printf("seed %llu, %llu rounds\n", seed, rounds);
  for (const auto& [what, count] : outcomes) std::printf("  %s: %llu\n", what.c_str(), count);
  return 0;
}
