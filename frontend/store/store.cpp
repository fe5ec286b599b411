// Opening a data root, its machines, and the per-user reference registry of
// the roots that were ever opened in create mode.
#include "frontend/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/machine_index.h"
#include "frontend/store/run_stage.h"

namespace fs = std::filesystem;

namespace orvik {

namespace store {

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(id[0])) return false;
  for (char c : id) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string kvpath(const fs::path& path) {
  std::string text = utf8(path);
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    result += c;
    if (c == ',') result += ',';
  }
  return result;
}

fs::path user_folder() { return default_root().parent_path(); }

fs::path references_file() { return user_folder() / "known-data-roots.json"; }

Json::Value known_roots() {
  fs::path file = references_file();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return Json::Value(Json::arrayValue);
  return read_json(file);
}

void create_private_directories(const fs::path& dir) { orvik::create_private_directories(dir); }

bool is_int(const Json::Value& value, long long number) {
  if (value.type() == Json::intValue) return value.asInt64() == number;
  if (value.type() == Json::uintValue) return number >= 0 && value.asUInt64() == static_cast<unsigned long long>(number);
  return false;
}

}  // namespace store

Store::Store(fs::path path, bool create) {
  root = fs::weakly_canonical(fs::absolute(path));
  // A root that does not exist yet keeps a trailing separator through the
  // normalisation; drop it so the root has one text whether or not it existed.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  std::optional<FileLock> lock;
  if (create) {
    store::create_private_directories(root);
    lock.emplace(root / "root.lock", true);
  } else if (!fs::is_regular_file(root / "root.json")) {
    throw Error("ROOT_UNAVAILABLE", "Registered data root is unavailable");
  }
  fs::path identity = root / "root.json";
  std::error_code ec;
  Json::Value loaded;
  if (!fs::exists(fs::symlink_status(identity, ec))) {
    // A path that the reference registry already records held a root whose
    // identity was removed: a new identity here would be refused when the
    // root is remembered below, so refuse before writing one and leave the
    // directory as it was found.
    {
      FileLock known(store::user_folder() / "known-data-roots.lock", true);
      const Json::Value roots = store::known_roots();
      if (roots.isArray()) {
        const Json::Value path_text(utf8(root));
        for (const Json::Value& element : roots) {
          if (member(element, "path") == path_text) {
            throw Error("ROOT_IDENTITY_CHANGED", "Previously used directory identity changed");
          }
        }
      }
    }
    loaded = object({{"schema_version", 1}, {"root_id", "root-" + uuid()}});
    save_json(identity, loaded);
  } else {
    loaded = read_json(identity);
  }
  if (!store::is_int(member(loaded, "schema_version"), 1) || !member(loaded, "root_id").isString()) {
    throw Error("INVALID_ARGUMENT", "Unsupported data root schema");
  }
  if (!full_match(loaded["root_id"].asString(), "root-[0-9a-f]{32}")) {
    throw Error("INVALID_ARGUMENT", "Invalid data root identity");
  }
  if (create) {
    store::create_private_directories(root / "vms");
    store::create_private_directories(root / "requests");
    remember_data_root(root, loaded);
  }
  record = loaded;
}

fs::path Store::vm_dir(const std::string& vm_id) const {
  if (!store::valid_id(vm_id)) throw Error("INVALID_ARGUMENT", "Invalid VM identifier");
  return root / "vms" / vm_id;
}

namespace {

// What one machine directory held when it was listed.
struct ListedDirectory {
  enum Kind { kDeleted, kBare, kConfigured, kFailed };
  Kind kind = kFailed;
  Json::Value config;
  FileStamp stamp;
  std::exception_ptr error;
  // The index entry that stands for the configuration: the one found in the
  // index (`indexed`), or one made from the file just read (`fresh`).
  const store::IndexEntry* indexed = nullptr;
  store::IndexEntry fresh;
  bool has_fresh = false;
  // Left out for a selection that cannot name it, from its index entry.
  bool unnamed = false;
};

// Keeps of `config` only those of `members` it has.
void cut_down(Json::Value& config, const std::vector<const char*>& members) {
  Json::Value kept(Json::objectValue);
  for (const char* name : members) {
    Json::Value value;
    if (config.removeMember(name, &value)) kept[name] = std::move(value);
  }
  config = std::move(kept);
}

// Examines the directory `dir` (named `name` in vms/): a deletion record, or
// else its configuration. A configuration still under the stamp of its index
// `entry` is taken from the entry, cut down to `members`; with `index`, one
// read is given an entry of its own. With `may_name`, such a configuration
// of plain vm_id and name texts that `may_name` refuses is marked unnamed
// without the look for a deletion record.
// `vms` is a descriptor of the machines' directory (or -1), through which
// the files are examined by their short names.
void examine_directory(const std::string& dir, std::string_view name, ListedDirectory& out,
                       const std::vector<const char*>* members, bool index, const store::IndexEntry* entry,
                       int vms, const Store::MayName* may_name) {
  try {
    std::string file;
    // Whether the configuration is the file its entry was made from.
    bool indexed = false;
    if (entry && vms >= 0) {
      file.assign(name).append("/config.json");
      FileStamp now;
      indexed = file_stamp(vms, file.c_str(), now) && now == entry->stamp;
    }
    if (indexed && may_name) {
      const std::optional<std::string_view> vm_id = entry->plain_text(0);
      const std::optional<std::string_view> called = entry->plain_text(1);
      if (vm_id && *vm_id == name && called && !(*may_name)(*vm_id, *called)) {
        out.kind = ListedDirectory::kConfigured;
        out.stamp = entry->stamp;
        out.indexed = entry;
        out.unnamed = true;
        return;
      }
    }
    if (vms >= 0) file.assign(name).append("/deletion.json");
    else file.assign(dir).append("/deletion.json");
    struct stat st {};
    if (::fstatat(vms >= 0 ? vms : AT_FDCWD, file.c_str(), &st, 0) == 0 ||
        (errno != ENOENT && fs::exists(fs::path(dir) / "deletion.json"))) {  // fails as the examination failed
      out.kind = ListedDirectory::kDeleted;
      return;
    }
    if (indexed) {
      try {
        out.config = entry->record(*members);
        out.kind = ListedDirectory::kConfigured;
        out.stamp = entry->stamp;
        out.indexed = entry;
        return;
      } catch (const std::exception&) {
        // A damaged entry: the file itself answers.
      }
    }
    file.assign(dir).append("/config.json");
    out.kind = read_json_if_present(file.c_str(), out.config, out.stamp) ? ListedDirectory::kConfigured
                                                                        : ListedDirectory::kBare;
    if (out.kind == ListedDirectory::kConfigured && index) {
      out.has_fresh = store::MachineIndex::entry_of(out.config, out.stamp, out.fresh);
    }
    // The rest of the record goes on the thread that read it.
    if (members && out.kind == ListedDirectory::kConfigured && out.config.isObject()) cut_down(out.config, *members);
  } catch (...) {
    out.kind = ListedDirectory::kFailed;
    out.error = std::current_exception();
  }
}

// Appends the path of each directory in `vms` (a link counts as what it
// leads to) but the staging directories of image runs, in the order the
// file system lists them. Failures are the
// file-system library's errors, as its directory iterator raises them.
void list_directories(const fs::path& vms, std::vector<std::string>& dirs) {
  auto failure = [&](const char* what, const fs::path& path, int err) {
    return fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
  };
  DIR* walk = ::opendir(vms.c_str());
  if (!walk) throw failure("directory iterator cannot open directory", vms, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closing(walk, ::closedir);
  const std::string prefix = vms.native() + "/";
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(walk);
    if (!entry) {
      if (errno != 0) throw failure("directory iterator cannot advance", vms, errno);
      return;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // An image run builds its machine in a staging directory: never a
    // machine, whatever it holds.
    if (store::run_stage_name(name)) continue;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(walk), name, &st, 0) == 0) {
        directory = S_ISDIR(st.st_mode);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        throw failure("cannot get file status", vms / name, errno);
      }
    }
    if (directory) dirs.push_back(prefix + name);
  }
}

// Directories per reading thread below which one thread reads them all.
constexpr std::size_t kDirectoriesPerThread = 128;
constexpr unsigned kMaxReadingThreads = 8;

}  // namespace

std::vector<Json::Value> Store::configs(std::vector<FileStamp>* stamps, std::vector<std::string>* bare,
                                        const std::vector<const char*>* members, const MayName* may_name,
                                        std::vector<std::string>* unnamed) const {
  struct Listed {
    std::string name;
    Json::Value config;
    FileStamp stamp;
  };
  std::vector<Listed> listed;
  if (bare) bare->clear();
  if (unnamed) unnamed->clear();
  fs::path vms = root / "vms";
  if (!fs::exists(vms)) return {};
  // The directories first; a failure of the walk itself counts after the
  // directories it gave, as when each was read in its turn.
  std::vector<std::string> dirs;
  std::exception_ptr walk_error;
  // A caller that wants only indexed members is served from the index.
  const long long started_ns = store::MachineIndex::coarse_now_ns();
  std::optional<store::MachineIndex> index;
  if (members && store::index_covers(*members)) index.emplace(root);
  try {
    list_directories(vms, dirs);
  } catch (...) {
    walk_error = std::current_exception();
  }
  // Reading and decoding the configurations is most of a listing's work:
  // with many machines, a few threads share it. Each result keeps its
  // directory's place, so the outcome (and the first failure) is the one a
  // single reader in directory order would give.
  std::vector<ListedDirectory> found(dirs.size());
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
      {dirs.size() / kDirectoriesPerThread, std::max(1u, std::thread::hardware_concurrency()), kMaxReadingThreads}));
  UniqueFd vms_fd;
  vms_fd.reset(::open(vms.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto name_of = [&](std::size_t i) {
    const std::string& dir = dirs[i];
    const std::size_t slash = dir.rfind('/');
    return std::string_view(dir).substr(slash == std::string::npos ? 0 : slash + 1);
  };
  // Each directory's index entry, found on this thread.
  std::vector<const store::IndexEntry*> entries(dirs.size(), nullptr);
  if (index) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < dirs.size(); ++i) entries[i] = index->find(name_of(i), next);
  }
  auto examine = [&](std::size_t i) {
    examine_directory(dirs[i], name_of(i), found[i], members, index.has_value(), entries[i], vms_fd.get(),
                      index ? may_name : nullptr);
  };
  if (threads <= 1) {
    for (std::size_t i = 0; i < dirs.size(); ++i) examine(i);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < dirs.size();) examine(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    {
      // The helpers start with every signal blocked, so signals keep going
      // to the threads that handle them.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
      } catch (...) {
        // No thread to spare: the threads that started, and this one, do it.
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    ListedDirectory& item = found[i];
    const std::string& dir = dirs[i];
    const std::size_t slash = dir.rfind('/');
    const std::string_view name = std::string_view(dir).substr(slash == std::string::npos ? 0 : slash + 1);
    switch (item.kind) {
      case ListedDirectory::kFailed:
        std::rethrow_exception(item.error);
      case ListedDirectory::kDeleted:
        continue;
      case ListedDirectory::kBare:
        if (bare) bare->emplace_back(name);
        continue;
      case ListedDirectory::kConfigured:
        break;
    }
    if (item.unnamed) {
      if (unnamed) unnamed->emplace_back(name);
      continue;
    }
    const Json::Value& vm_id = member(item.config, "vm_id");
    if (!vm_id.isString() || vm_id.asString() != name) {
      // A name that is no UTF-8 text is refused as such.
      if (vm_id.isString()) utf8(fs::path(std::string(name)));
      throw Error("INVALID_ARGUMENT", "VM identity does not match its directory");
    }
    Listed entry;
    entry.name = text_of(member(item.config, "name"));
    entry.config = std::move(item.config);
    entry.stamp = item.stamp;
    listed.push_back(std::move(entry));
  }
  if (walk_error) std::rethrow_exception(walk_error);
  if (index) {
    // The listing succeeded: when it read any configuration again, or the
    // index held a directory that is gone, the index is brought up to date.
    std::size_t hits = 0;
    bool changed = !index->loaded();
    for (const ListedDirectory& item : found) {
      if (item.kind != ListedDirectory::kConfigured) continue;
      if (item.indexed) ++hits;
      else changed = true;
    }
    if (changed || hits != index->size()) {
      std::vector<std::pair<std::string, const store::IndexEntry*>> entries;
      entries.reserve(found.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        const ListedDirectory& item = found[i];
        if (item.kind != ListedDirectory::kConfigured) continue;
        const store::IndexEntry* entry = item.indexed ? item.indexed : item.has_fresh ? &item.fresh : nullptr;
        if (entry) entries.emplace_back(std::string(name_of(i)), entry);
      }
      store::MachineIndex::publish(root, entries, started_ns);
    }
  }
  found.clear();
  // The places are sorted, and each record moves once, into its place.
  std::vector<std::uint32_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return listed[a].name < listed[b].name; });
  std::vector<Json::Value> result;
  result.reserve(listed.size());
  if (stamps) {
    stamps->clear();
    stamps->reserve(listed.size());
  }
  for (std::uint32_t i : order) {
    result.push_back(std::move(listed[i].config));
    if (stamps) stamps->push_back(listed[i].stamp);
  }
  return result;
}

Json::Value Store::resolve(const std::string& target) const {
  // A machine id names its directory: reading that one configuration gives
  // the same machine as the walk below, which stops at its id anyway.
  if (store::valid_id(target)) {
    const fs::path dir = root / "vms" / target;
    std::error_code ec;
    if (fs::is_regular_file(dir / "config.json", ec) && !fs::exists(fs::symlink_status(dir / "deletion.json", ec))) {
      Json::Value config = read_json(dir / "config.json");
      if (member(config, "vm_id") == Json::Value(target)) return config;
    }
  }
  // The walk compares identities and names only: the index serves them, and
  // the one configuration chosen is read whole at the end.
  static const std::vector<const char*> identity = {"vm_id", "name"};
  // A machine of another id and name changes nothing here, deleted or not.
  const MayName may_name = [&target](std::string_view vm_id, std::string_view name) {
    return vm_id == target || name == target;
  };
  std::optional<std::string> chosen;
  for (const Json::Value& config : configs(nullptr, nullptr, &identity, &may_name)) {
    const Json::Value& vm_id = member(config, "vm_id");
    if (vm_id.isString() && vm_id.asString() == target) {
      chosen = target;
      break;
    }
    const Json::Value& name = member(config, "name");
    if (name.isString() && name.asString() == target) {
      if (chosen) throw Error("AMBIGUOUS_NAME", "Use the VM identifier");
      chosen = vm_id.asString();
    }
  }
  if (chosen) {
    // The listing checked that the id names its directory; a configuration
    // replaced since then is the same machine's newer state.
    Json::Value config = read_json(root / "vms" / *chosen / "config.json");
    if (member(config, "vm_id") != Json::Value(*chosen)) {
      throw Error("INVALID_ARGUMENT", "VM identity does not match its directory");
    }
    return config;
  }
  throw Error("NOT_FOUND", "Virtual machine not found", object({{"target", target}}));
}

Json::Value Store::status(const Json::Value& config, int timeout_ms) const {
  std::string vm_id = text_of(member(config, "vm_id"));
  if (!store::valid_id(vm_id)) throw Error("INVALID_ARGUMENT", "Invalid VM identifier");
  // The listing asks this of every machine: its files are named by text.
  const std::string dir = root.native() + "/vms/" + vm_id;
  Json::Value result(Json::objectValue);
  result[Json::StaticString("vm_id")] = vm_id;
  result[Json::StaticString("name")] = member(config, "name");
  result[Json::StaticString("config_revision")] = member(config, "config_revision");
  result[Json::StaticString("state")] = "stopped";
  result[Json::StaticString("observed_at")] = timestamp();
  if (existing_lock_available((dir + "/runtime.lock").c_str())) {
    const std::string runtime = dir + "/runtime.json";
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) != 0) return result;
    Json::Value last = read_json(fs::path(runtime));
    result[Json::StaticString("last_runtime")] = last;
    if (member(last, "state") == Json::Value("stopped")) {
      result[Json::StaticString("state")] = "stopped";
    } else {
      result[Json::StaticString("state")] = "failed";
      result[Json::StaticString("reason")] = "Runtime exited; inspect logs. No automatic restart performed.";
    }
    return result;
  }
  try {
    std::string pipe = endpoint(root, vm_id);
    Json::Value reply =
        rpc(pipe, object({{"op", "status"}, {"vm_id", vm_id}, {"root_id", member(record, "root_id")}}), timeout_ms);
    if (member(reply, "ok") == Json::Value(true)) {
      const Json::Value& data = member(reply, "data");
      if (member(data, "vm_id") == Json::Value(vm_id) && member(data, "root_id") == member(record, "root_id")) {
        return data;
      }
      throw Error("STATE_UNKNOWN", "Runtime identity mismatch");
    }
    result["reason"] = member(reply, "error");
  } catch (const Error& error) {
    result["reason"] = error.what();
  }
  result["state"] = "unknown";
  return result;
}

void remember_data_root(const fs::path& root, const Json::Value& record) {
  FileLock lock(store::user_folder() / "known-data-roots.lock", true);
  Json::Value roots = store::known_roots();
  if (!roots.isArray()) throw Error("INVALID_STATE", "Unsupported data root reference registry");
  Json::Value path_text(utf8(root));
  const Json::Value& root_id = member(record, "root_id");
  for (Json::Value& element : roots) {
    const Json::Value& element_path = member(element, "path");
    if (element_path == path_text) {
      if (member(element, "root_id") == root_id) return;
      throw Error("ROOT_IDENTITY_CHANGED", "Previously used directory identity changed");
    }
    if (member(element, "root_id") == root_id && element.isObject()) {
      std::error_code ec;
      fs::path old_identity = fs::path(text_of(element_path)) / "root.json";
      if (!fs::exists(fs::symlink_status(old_identity, ec))) {
        element["path"] = path_text;
        save_json(store::references_file(), roots);
        return;
      }
    }
  }
  roots.append(object({{"root_id", root_id}, {"path", path_text}}));
  save_json(store::references_file(), roots);
}

}  // namespace orvik
