// The end-to-end tests' session: a private data root where presets are
// created, given the test CD and started through the command line, and
// the waits on what the guest says on its serial port.
#pragma once

#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cli/commands/test_process.h"

namespace orvik_e2e {

namespace fs = std::filesystem;
using orvik_test::Words;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CD FILE (boot.iso, swap.iso, flood.iso, memtest.iso) of this
// build's test CDs, or why there is none.
inline std::string test_cd(std::string* unavailable, const std::string& file = "boot.iso") {
  const char* exe = std::getenv("ORVIK_EXE");
  if (exe == nullptr) {
    *unavailable = "ORVIK_EXE is not set: run the test through ctest";
    return "";
  }
  const fs::path dir = fs::path(exe).parent_path() / "tests" / "guest-kit" / "iso";
  if (fs::exists(dir / "unavailable")) {
    *unavailable = "no test CD: " + read_text(dir / "unavailable");
    return "";
  }
  const std::string stem = file.substr(0, file.find('.'));
  if (fs::exists(dir / (stem + "-unavailable"))) {
    *unavailable = "no " + file + ": " + read_text(dir / (stem + "-unavailable"));
    return "";
  }
  if (!fs::exists(dir / file)) {
    *unavailable = "the test CD " + file + " is not built in " + dir.string() + " (build the guest_iso target)";
    return "";
  }
  return (dir / file).string();
}

// An RGB picture read back from a PNG the front end wrote.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  // Pixels of rows [top, bottom) that are not black.
  size_t lit(uint32_t top, uint32_t bottom) const {
    size_t n = 0;
    for (uint32_t y = top; y < bottom && y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        if (p[0] > 0x20 || p[1] > 0x20 || p[2] > 0x20) ++n;
      }
    }
    return n;
  }
};

inline Picture read_png(const fs::path& path) {
  Picture picture;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb = std::move(rgb);
  }
  png_image_free(&image);
  return picture;
}

class PresetSession : public orvik_test::CommandSession {
 protected:
  // The limit that only a hung guest reaches.
  static constexpr std::chrono::minutes kHung{10};

  // Creates NAME from PRESET (with EXTRA words for create) with its serial
  // port on, the members of SETTINGS set and the test CD in cd0. Returns
  // the configuration.
  Json::Value create_with_cd(const std::string& name, const std::string& preset, const std::string& cd,
                             const Words& extra = {}, const Json::Value& settings = Json::objectValue) {
    Words words = {"create", name, "--preset", preset, "--disk-mib", "64"};
    words.insert(words.end(), extra.begin(), extra.end());
    Json::Value config = data(words);
    config["serial"] = true;
    for (const std::string& key : settings.getMemberNames()) config[key] = settings[key];
    const std::string revision = std::to_string(config["config_revision"].asUInt());
    config = data({"config", "apply", name, "--file", write_document(name + ".json", config), "--revision", revision});
    return data({"media", "attach", name, "--device", "cd0", "--path", cd, "--format", "raw", "--revision",
                 std::to_string(config["config_revision"].asUInt())});
  }

  // Starts NAME; SKIP says why when the engine lacks a device the preset
  // asks for.
  void start(const std::string& name, const Json::Value& config, const std::string& preset, std::string* skip) {
    const Json::Value started = command({"start", name});
    if (started["ok"].asBool()) return;
    const std::string log = read_text(vm_dir(config) / "logs" / "engine.log");
    if (log.find("is not a valid device model name") != std::string::npos ||
        log.find("not available in this build") != std::string::npos ||
        log.find("does not support") != std::string::npos) {
      *skip = "the engine lacks what preset " + preset + " needs: " + log.substr(0, log.find('\n'));
      return;
    }
    ADD_FAILURE() << started.toStyledString() << log;
  }

  // The machine's configuration revision now, as the media commands ask.
  std::string revision(const std::string& name) {
    return std::to_string(data({"show", name})["config"]["config_revision"].asUInt());
  }

  std::string serial(const Json::Value& config) { return read_text(vm_dir(config) / "logs" / "serial.log"); }

  // Waits until the serial log holds TEXT COUNT times (true), or the limit
  // of a hung guest passes (false).
  bool serial_marker(const Json::Value& config, const std::string& text, size_t count = 1) {
    const auto limit = std::chrono::steady_clock::now() + kHung;
    while (std::chrono::steady_clock::now() < limit) {
      if (occurrences(serial(config), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // Waits until NAME's runtime state is neither running nor unknown (the
  // supervisor cannot answer while it ends); returns the state.
  std::string wait_stopped(const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + kHung;
    std::string state;
    while (std::chrono::steady_clock::now() < limit) {
      state = data({"show", name})["runtime"]["state"].asString();
      if (state == "stopped" || state == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state;
  }

  // Whether `orvik ps` lists the machine NAME.
  bool listed_running(const std::string& name) {
    const Json::Value listed = data({"ps"});
    return listed.toStyledString().find("\"" + name + "\"") != std::string::npos;
  }

  // A capture of NAME's screen through the command line, read back.
  Picture capture(const std::string& name, const std::string& file) {
    const fs::path out = home_ / file;
    // A capture never replaces a file: a repeated capture takes the place
    // of the one before it.
    fs::remove(out);
    const Json::Value captured = data({"screen", "capture", name, "--output", out.string()});
    Picture picture = read_png(out);
    EXPECT_EQ(picture.width, captured["width"].asUInt());
    EXPECT_EQ(picture.height, captured["height"].asUInt());
    return picture;
  }
};

}  // namespace orvik_e2e
