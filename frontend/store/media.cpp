// Resolution of a machine's media entries to the files the engine opens.
#include <sys/stat.h>
#include <sys/vfs.h>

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
#include "frontend/platform/sealed.h"
#include "frontend/platform/host.h"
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

// Every data root this user has used or registered, with `first` first.
std::vector<fs::path> every_root(const fs::path& first) {
  std::vector<fs::path> roots = {first};
  std::set<std::string> seen = {store::path_key(first)};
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
  for (const fs::path& root : every_root(store.root)) {
    std::error_code ec;
    const fs::path vms = fs::weakly_canonical(root / "vms", ec);
    if (ec) continue;
    const fs::path inside = canonical.lexically_relative(vms);
    auto part = inside.begin();
    if (!inside.empty() && *part != ".." && std::distance(inside.begin(), inside.end()) >= 3 &&
        *std::next(part) == "disks") {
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

bool inside_of(const fs::path& canonical, const fs::path& place) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(place, ec);
  if (ec || base.empty()) return false;
  const fs::path relative = canonical.lexically_relative(base);
  return !relative.empty() && *relative.begin() != "..";
}

// The file at `canonical` as one of the places whose files are this
// product's own state: the place it lies in, or the place holding another
// name of it (a hard link); nothing when it is none of theirs.
std::optional<fs::path> state_place(const std::vector<fs::path>& places, const fs::path& canonical) {
  for (const fs::path& place : places) {
    if (inside_of(canonical, place)) return place;
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || st.st_nlink < 2) return std::nullopt;
  for (const fs::path& place : places) {
    struct stat top {};
    if (::lstat(place.c_str(), &top) != 0 || top.st_dev != st.st_dev) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(place, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      struct stat other {};
      if (::lstat(it->path().c_str(), &other) == 0 && S_ISREG(other.st_mode) && other.st_ino == st.st_ino &&
          other.st_dev == st.st_dev) {
        return place;
      }
    }
  }
  return std::nullopt;
}

// Every place whose files are this product's own: the data roots this user
// has used or registered (`first` among them) and the per-user folders.
std::vector<fs::path> state_places(const fs::path& first) {
  std::vector<fs::path> places = every_root(first);
  places.push_back(store::user_folder());
  try {
    places.push_back(user_config_folder());
  } catch (const Error&) {
  }
  return places;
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

// Records, registries, journals and keys are no guest's disk: written by a
// guest they would be lost or, read back, make the product act on a guest's
// bytes.
void refuse_state_file(const fs::path& first, const fs::path& canonical) {
  const std::optional<fs::path> place = state_place(state_places(first), canonical);
  if (!place) return;
  throw Error("INVALID_ARGUMENT",
              "Writable image is a file of orvik's own state in " + utf8(*place) +
                  "; attach it read-only or use a copy outside it",
              object({{"path", utf8(canonical)}, {"state_folder", utf8(*place)}}));
}

// File systems whose files are views of the kernel, never disk images.
bool kernel_view(const fs::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  constexpr long kProc = 0x9fa0, kSysfs = 0x62656572, kDebugfs = 0x64626720, kTracefs = 0x74726163,
                 kSecurityfs = 0x73636673, kCgroup = 0x27e0eb, kCgroup2 = 0x63677270, kConfigfs = 0x62656570,
                 kBpf = static_cast<long>(0xcafe4a11), kPstore = 0x6165676c, kEfivarfs = static_cast<long>(0xde5e81e4);
  for (long magic : {kProc, kSysfs, kDebugfs, kTracefs, kSecurityfs, kCgroup, kCgroup2, kConfigfs, kBpf, kPstore,
                     kEfivarfs}) {
    if (static_cast<long>(fs.f_type) == magic) return true;
  }
  return false;
}

}  // namespace

void check_image_file(const fs::path& path, const std::string& format) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) not_an_image(path);
  if (kernel_view(path)) {
    throw Error("INVALID_ARGUMENT", "Media path is a kernel interface file, not an image file: " + utf8(path),
                object({{"path", utf8(path)}}));
  }
  if (format == "qcow2") {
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
}

void check_writable_image(const fs::path& path) { refuse_state_file(default_root(), fs::canonical(path)); }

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
  if (writable && !internal) {
    refuse_owned_image(store, config, fs::canonical(path));
    refuse_state_file(store.root, fs::canonical(path));
  }
  check_image_file(path, medium["format"].asString());
  return fs::canonical(path);
}

}  // namespace orvik
