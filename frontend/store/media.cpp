// Resolution of a machine's media entries to the files the engine opens.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/store/machine.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

constexpr std::uintmax_t kRecordLimit = 16384;

// What stands at a media path when it is not a regular file, in words.
[[noreturn]] void not_an_image(const fs::path& path) {
  const Json::Value details = object({{"path", utf8(path)}});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) throw Error("RESOURCE_MISSING", "Media file is missing; relocate the reference", details);
    Json::Value more = details;
    more["windows_error"] = system_error_number(err);
    if (err == ELOOP) throw Error("INVALID_ARGUMENT", "Media path is a loop of symbolic links: " + utf8(path), more);
    if (err == ENOTDIR) {
      throw Error("INVALID_ARGUMENT", "Media path runs through a file that is not a directory: " + utf8(path), more);
    }
    if (err == EACCES) {
      throw Error("IO_ERROR", "Media path cannot be searched (" + std::string(std::strerror(err)) + "): " + utf8(path),
                  more);
    }
    throw Error("IO_ERROR", std::string(std::strerror(err)) + ": " + utf8(path), more);
  }
  const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "not a regular file";
  throw Error("INVALID_ARGUMENT", std::string("Media path is ") + what + ", not an image file: " + utf8(path), details);
}

struct Owner {
  fs::path root;
  std::string vm_id;
  std::string name;
};

// Every data root this user has used or registered, with `store`'s first.
std::vector<fs::path> every_root(const Store& store) {
  std::vector<fs::path> roots = {store.root};
  std::set<std::string> seen = {store::path_key(store.root)};
  auto add = [&](const Json::Value& list) {
    if (!list.isArray()) return;
    for (const Json::Value& entry : list) {
      const Json::Value& path = member(entry, "path");
      if (!path.isString() || path.asString().empty()) continue;
      const fs::path root(path.asString());
      if (seen.insert(store::path_key(root)).second) roots.push_back(fs::weakly_canonical(root));
    }
  };
  try {
    add(store::known_roots());
  } catch (const std::exception&) {
  }
  try {
    std::error_code ec;
    if (fs::is_regular_file(store::registry_path(), ec)) add(member(read_json(store::registry_path()), "roots"));
  } catch (const std::exception&) {
  }
  return roots;
}

std::string machine_name(const fs::path& root, const std::string& vm_id) {
  try {
    std::error_code ec;
    const fs::path file = root / "vms" / vm_id / "config.json";
    if (fs::is_regular_file(file, ec)) return text_of(member(read_json(file), "name"));
  } catch (const std::exception&) {
  }
  return std::string();
}

// The machine whose disk the image at `canonical` (with `identity`) is: a
// file inside a machine's directory of a data root, or the image of a disk
// record of one (the same file under any other name, hard links included).
std::optional<Owner> image_owner(const Store& store, const fs::path& canonical, const std::string& identity) {
  for (const fs::path& root : every_root(store)) {
    std::error_code ec;
    const fs::path vms = fs::weakly_canonical(root / "vms", ec);
    if (ec) continue;
    const fs::path inside = canonical.lexically_relative(vms);
    if (!inside.empty() && *inside.begin() != ".." && std::distance(inside.begin(), inside.end()) >= 2) {
      const std::string vm_id = utf8(*inside.begin());
      if (store::valid_id(vm_id)) return Owner{root, vm_id, machine_name(root, vm_id)};
    }
    const fs::path records = root / "owned-disks";
    if (!fs::is_directory(fs::symlink_status(records, ec))) continue;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || it->path().extension() != ".json" || it->file_size(fec) > kRecordLimit) {
        continue;
      }
      try {
        const Json::Value record = read_json(it->path());
        if (member(record, "state") != Json::Value("retained")) continue;
        if (member(record, "file_identity") != Json::Value(identity)) continue;
        const std::string vm_id = text_of(member(record, "vm_id"));
        return Owner{root, vm_id, machine_name(root, vm_id)};
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

// A writable medium named by path must not be the disk of any machine: the
// other machine's guest would share the image, and the machine's own disk
// would be open twice.
void refuse_owned_image(const Store& store, const Json::Value& config, const fs::path& canonical) {
  const std::string identity = writable_file_identity(canonical);
  const std::optional<Owner> owner = image_owner(store, canonical, identity);
  if (!owner) return;
  Json::Value details = object({{"path", utf8(canonical)},
                                {"owner_vm_id", owner->vm_id},
                                {"owner_name", owner->name},
                                {"owner_root", utf8(owner->root)}});
  if (store::path_key(owner->root) == store::path_key(store.root) &&
      Json::Value(owner->vm_id) == member(config, "vm_id")) {
    throw Error("MEDIA_IN_USE",
                "Writable image is this VM's own disk; attach one of its retained disks with --asset instead",
                details);
  }
  const std::string who = owner->name.empty() ? owner->vm_id : "\"" + owner->name + "\" (" + owner->vm_id + ")";
  throw Error("MEDIA_IN_USE",
              "Writable image is a disk of VM " + who + " in data root " + utf8(owner->root) +
                  "; attach it read-only or use a copy",
              details);
}

}  // namespace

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
  if (!fs::is_regular_file(fs::status(path, ec))) not_an_image(path);
  const bool writable = !(medium["readonly"].isBool() && medium["readonly"].asBool());
  if (writable && !internal) refuse_owned_image(store, config, fs::canonical(path));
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
