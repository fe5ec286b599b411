// Resolution of a machine's media entries to the files the engine opens.
#include <array>
#include <fstream>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

fs::path media_path(const Store& store, const Json::Value& config, const Json::Value& medium) {
  fs::path path(medium["path"].asString());
  const bool internal = medium["ownership"].asString() == "internal";
  if (internal) {
    const fs::path base = fs::weakly_canonical(store.vm_dir(config["vm_id"].asString()));
    path = fs::weakly_canonical(base / path);
    const fs::path relative = path.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") {
      throw Error("INVALID_ARGUMENT", "Internal media resolves outside its VM directory");
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    throw Error("RESOURCE_MISSING", "Media file is missing; relocate the reference", object({{"path", utf8(path)}}));
  }
  if (medium["format"].asString() == "qcow2") {
    std::array<unsigned char, 104> header {};
    std::streamsize got = 0;
    {
      std::ifstream file(path, std::ios::binary);
      if (file) {
        file.read(reinterpret_cast<char*>(header.data()), header.size());
        got = file.gcount();
      }
    }
    if (got < 72 || header[0] != 0x51 || header[1] != 0x46 || header[2] != 0x49 || header[3] != 0xfb) {
      throw Error("INVALID_ARGUMENT", "Invalid qcow2 header");
    }
    for (int i = 8; i < 20; ++i) {
      if (header[i] != 0) {
        throw Error("INVALID_ARGUMENT", "External backing chains are not supported; use a standalone image");
      }
    }
    if (header[7] > 2 && (header[79] & 0x04) != 0) {
      throw Error("INVALID_ARGUMENT", "External qcow2 data files are unsupported");
    }
  }
  return fs::canonical(path);
}

}  // namespace orvik
