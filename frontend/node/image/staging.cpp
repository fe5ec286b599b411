// The staging directory of one image task and the receipt of its objects:
// chunks written in place into a full-size part file, confirmed one by one
// in the object's journal, verified whole and published under the final
// name. Every step is ordered on disk so that a repeated request or a crash
// at any point is picked up by the next request; anything on disk that does
// not fit is refused and left exactly as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/local/local_image.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/internal.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// 64 MiB that must stay free beyond the whole object size before a chunk is staged. A 10 MiB
// object therefore needs 74 MiB available.
constexpr std::uint64_t kSafetyMargin = 67108864;

[[noreturn]] void history() {
  throw Error("NODE_IMAGE_HISTORY_INVALID", "Preserve the original image transfer files and journal");
}

// A nonzero type of whatever kind counts as present, so an unexpected entry under a name is not
// mistaken for a free name.
bool present(const fs::path& path) { return node_image::entry_type(path) != 0; }

// The root must already be spelled in its canonical form. `paths` compares each existing component
// with its canonical path, which could not match below a root that was itself reached through a
// link.
fs::path transfer_root(const fs::path& root) {
  const fs::path absolute = image_absolute(root);
  if (image_canonical(absolute) != absolute) history();
  return absolute;
}

// `target` lies below `root`, reached without a link or "..", and every
// existing component is its own canonical path.
void paths(const fs::path& root, const fs::path& target) {
  // The relation is computed from the text alone. A target outside the root yields ".." and a
  // target equal to the root yields ".", and the loop refuses both.
  const fs::path relative = target.lexically_relative(root);
  if (relative.empty() || (relative.has_root_name() && relative.has_root_directory())) history();
  fs::path built = root;
  for (const fs::path& part : relative) {
    if (part == ".." || part == ".") history();
    built /= part;
    const char type = node_image::entry_type(built);
    if (type == 'l' || type == 'o') history();
    // A missing component does not end the walk, because the parts after it must still be checked
    // for "..".
    if (type == 0) continue;
    try {
      if (image_canonical(built) != built) history();
    } catch (const Error&) {
      // An Error, including the one from history() just above, passes with its own code. Other
      // exceptions, such as a filesystem error while resolving the path, become a history refusal.
      throw;
    } catch (...) {
      history();
    }
  }
}

// The read is bounded by `limit`, and text that does not decode is refused like a file that cannot
// be read. Callers therefore see one error code for a damaged record.
Json::Value metadata(const fs::path& path, std::uint64_t limit) {
  std::string text;
  if (!node_image::read_file(path, limit, false, "NODE_IMAGE_HISTORY_INVALID",
                             "Preserve the original image transfer files and journal", text)) {
    history();
  }
  try {
    return decode(text);
  } catch (...) {
    history();
  }
}

std::string file_bytes(const fs::path& path, std::uint64_t size) {
  std::string bytes;
  // The limit is tested before the read, so an oversized declaration does not lead to a buffer of
  // that size.
  if (size > kNodeImageObjectLimit ||
      !node_image::read_file(path, size, true, "NODE_IMAGE_HISTORY_INVALID",
                             "Preserve the original image transfer files and journal", bytes)) {
    history();
  }
  return bytes;
}

// Runs job(i) for every i below `count`, several at a time: the calling
// thread and up to three more, each taking at least four jobs. The first
// failure is rethrown once every job has ended.
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  const auto run = [&] {
    // The shared counter hands each index to exactly one thread. After a failure no new job
    // starts, but jobs already running on other threads complete.
    for (std::size_t i = next++; i < count && !failed.load(); i = next++) {
      try {
        job(i);
      } catch (...) {
        // exchange() lets a single thread store its exception. The calling thread reads `failure`
        // after the joins, so the pointer needs no lock of its own.
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  // The bound counts the calling thread too: 33 jobs give min(4, 8) = 4, so three helpers. 8 jobs
  // give one helper, and 7 or fewer run on the calling thread alone.
  for (std::size_t n = 1; n < std::min<std::size_t>(4, count / 4); ++n) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does the rest
    }
  }
  run();
  // The helpers use `run`, `job` and the locals of this frame by reference, so they must all be
  // joined before the rethrow leaves the function.
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// A staged file judged on its one descriptor as `file_bytes` judges it
// (regular, a single link, exactly `size` bytes, a link not followed),
// whose chunk ranges are then read and hashed without holding the whole
// file; threads may share it.
class StagedFile {
 public:
  StagedFile(const fs::path& path, std::uint64_t size) : size_(size) {
    if (size > kNodeImageObjectLimit) history();
    // O_NONBLOCK keeps the open from waiting when the name turns out to be a FIFO. The S_ISREG
    // test then refuses it. The checks use fstat on the open descriptor, so they judge the same
    // file that is read later.
    file_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file_ || ::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) != size) {
      history();
    }
  }

  // SHA-256 of chunk `index`, read into `buffer`.
  std::string chunk_digest(std::uint64_t index, std::string& buffer) const {
    const std::uint64_t offset = index * kNodeImageChunkBytes;
    // The last chunk may be shorter than the others, so the length is derived from the object
    // size. The caller's buffer is resized and can be reused from chunk to chunk.
    buffer.resize(node_image_chunk_length(size_, index));
    std::size_t done = 0;
    while (done < buffer.size()) {
      // pread takes an explicit offset and leaves the file position alone, which is what lets
      // several threads share the descriptor.
      const ssize_t n = ::pread(file_.get(), buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero here means the file ended before the chunk was complete, so it shrank after the size
      // check. That is refused like a read error.
      if (n <= 0) history();
      done += static_cast<std::size_t>(n);
    }
    return digest(buffer);
  }

  // Nothing follows the declared size.
  void at_end() const {
    // Reads one byte at the declared size and expects end of file. This catches a file that grew
    // after the constructor compared its size.
    char extra = 0;
    ssize_t n = 0;
    do {
      n = ::pread(file_.get(), &extra, 1, static_cast<off_t>(size_));
    } while (n < 0 && errno == EINTR);
    if (n != 0) history();
  }

 private:
  UniqueFd file_;
  std::uint64_t size_;
};

// Creates the missing directories from `root` down to `target` (0700),
// flushing each new directory's parent so the entry is on disk before
// anything is recorded about it.
void make_directories(const fs::path& root, const fs::path& target) {
  // The whole path is judged before the first mkdir, so a refused target leaves no new directories
  // behind.
  paths(root, target);
  fs::path built = root;
  for (const fs::path& part : target.lexically_relative(root)) {
    const fs::path parent = built;
    built /= part;
    if (::mkdir(built.c_str(), kOwnerOnlyDirectoryMode) != 0) {
      // An existing entry is accepted only when it is a directory. This also covers another writer
      // that creates the same directory at the same time.
      if (errno == EEXIST && node_image::entry_type(built) == 'd') continue;
      throw io_error(errno, built.string());
    }
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) throw io_error(errno, parent.string());
  }
}

// The name depends only on the scope and the request id, so a repeated request finds the same
// directory again. Changing the prefix or the layout of this text would orphan the directories
// already on disk.
std::string staging_name(const Json::Value& scope, const std::string& request_id) {
  return digest("orvik-node-image-transfer/1\n" + cloud_canonical_json(scope) + "\n" + request_id);
}

// The image descriptor's closure fits the task's source.
bool closure_fits(const Json::Value& descriptor, std::uint64_t descriptor_bytes, const Json::Value& source) {
  const Json::Value& objects = descriptor["objects"];
  if (objects.size() != source["object_count"].asUInt64()) return false;
  // The sum is kept in 128 bits so that large declared sizes cannot wrap around to a matching
  // total. For example, a 1000-byte descriptor with objects of 5000 and 300 bytes fits a source of
  // 2 objects and 6300 bytes.
  unsigned __int128 total = descriptor_bytes;
  for (const Json::Value& entry : objects) total += entry["size"].asUInt64();
  return total == source["transfer_bytes"].asUInt64();
}

// One object of one task for the duration of one request.
class Object {
 public:
  // Construction judges the request, the directory and the descriptor but leaves `journal_` null.
  // A caller must fill it with load() or initial() before calling verify(), finish(), progress()
  // or confirmed().
  Object(const NodeImageTaskAccess& access, const std::string& request_id, const std::string& kind,
         const std::string& sha256, std::uint64_t size);

  void current(bool force) const;
  Json::Value initial() const;
  void checked() const;
  void save();
  // The default matches no chunk index, so only confirmed chunks are hashed. With a real index
  // that chunk is hashed as well, confirmed or not.
  std::string verify(std::uint64_t wanted = UINT64_MAX) const;
  std::string staged(bool keep, std::uint64_t wanted, std::string* wanted_sha256,
                     std::string* bytes_sha256 = nullptr) const;
  void finish();
  Json::Value progress() const;
  void load();
  void require_no_files() const;
  bool confirmed(std::uint64_t index) const { return !journal_["chunks"][Json::ArrayIndex(index)].isNull(); }

  // Held by reference, so the caller's access must outlive this object.
  const NodeImageTaskAccess& access_;
  std::string request_id_;
  std::string kind_;
  std::string sha256_;
  std::uint64_t size_;
  Json::Value task_;
  Json::Value transfer_record_;
  // The in-memory copy of the journal. Methods change it first and then call save(). After a
  // failed save it may differ from the disk, so the object should not be used further.
  Json::Value journal_;
  fs::path root_;
  fs::path directory_;
  fs::path journal_path_;
  fs::path part_path_;
  fs::path final_path_;
  fs::path lock_path_;
  // The state found at construction; it is not updated when the write later creates the directory.
  bool directory_existed_ = false;
};

Object::Object(const NodeImageTaskAccess& access, const std::string& request_id, const std::string& kind,
               const std::string& sha256, std::uint64_t size)
    : access_(access), request_id_(request_id), kind_(kind), sha256_(sha256), size_(size) {
  if ((kind != "descriptor" && kind != "object") || !node_image::sha(Json::Value(sha256)) || size < 1 ||
      size > kNodeImageObjectLimit) {
    throw Error("INVALID_ARGUMENT", "Use a declared bounded image object");
  }
  task_ = node_image_task_read(access, request_id);
  current(false);
  root_ = transfer_root(access.root);
  directory_ = root_ / "node-image-staging" / staging_name(access.scope, request_id);
  paths(root_, directory_);
  const char type = node_image::entry_type(directory_);
  if (type != 0 && type != 'd') history();
  directory_existed_ = type == 'd';
  transfer_record_ = object({{"schema_version", 1},
                             {"request_ref", task_["request_ref"]},
                             {"request_sha256", task_["request_sha256"]},
                             {"scope_sha256", digest(cloud_canonical_json(access.scope))}});
  const fs::path transfer = directory_ / "transfer.json";
  paths(root_, transfer);
  bool compare = true;
  // The cases follow the order in which a first write proceeds: directory, transfer.json, then the
  // mark in the task. With the mark set, both earlier steps must be visible. Without it, an absent
  // or empty directory is an early stop, and a record that is already there must still match.
  if (node_image_task_transfer_started(access, request_id)) {
    if (!directory_existed_ || !present(transfer)) history();
  } else if (!directory_existed_) {
    compare = false;
  } else if (!present(transfer)) {
    std::error_code error;
    if (!fs::is_empty(directory_, error) || error) history();
    compare = false;
  }
  if (compare && metadata(transfer, 2048) != transfer_record_) history();
  const Json::Value& source = task_["source"];
  const std::string p = sha256.substr(0, 2);
  if (kind == "descriptor") {
    if (sha256 != source["image_sha256"].asString() || size != source["image_bytes"].asUInt64()) {
      throw Error("REQUEST_CONFLICT", "Descriptor differs from the original captured source");
    }
    final_path_ = directory_ / "image.json";
  } else {
    const fs::path image = directory_ / "image.json";
    paths(root_, image);
    if (!directory_existed_ || !present(image)) {
      throw Error("NODE_IMAGE_DESCRIPTOR_REQUIRED", "Receive and verify the original descriptor first");
    }
    // The descriptor is read and hashed again for each object request, so a change after its
    // verification is refused even if the new text is well-formed and of the same size.
    const std::string text = file_bytes(image, source["image_bytes"].asUInt64());
    if (digest(text) != source["image_sha256"].asString()) history();
    const Json::Value descriptor = local_image_descriptor(text);
    if (!closure_fits(descriptor, text.size(), source)) {
      throw Error("PACKAGE_INVALID", "Descriptor closure declaration differs from original admission");
    }
    // Digest and size must match in the same entry; a known digest with another size counts as
    // undeclared.
    bool declared = false;
    for (const Json::Value& entry : descriptor["objects"]) {
      if (entry["digest"].asString() == sha256 && entry["size"].asUInt64() == size) declared = true;
    }
    if (!declared) {
      throw Error("NODE_IMAGE_OBJECT_UNDECLARED", "Object is not declared by the original descriptor");
    }
    final_path_ = directory_ / "objects" / p / sha256;
  }
  const fs::path bookkeeping = directory_ / ".transfer" / p;
  // The kind is part of the name, so a descriptor and an object with the same digest would not
  // share a journal, part or lock.
  journal_path_ = bookkeeping / (kind + "-" + sha256 + ".json");
  part_path_ = bookkeeping / (kind + "-" + sha256 + ".part");
  lock_path_ = bookkeeping / (kind + "-" + sha256 + ".lock");
  // The four file paths are judged here, before the methods that open, create or delete those
  // files can use them.
  for (const fs::path* path : {&journal_path_, &part_path_, &final_path_, &lock_path_}) paths(root_, *path);
  current(false);
}

// Each call opens the store anew and compares its root id with the scope, so a root replaced
// between two steps is noticed. An access without a `recheck` callback is refused too. The cached
// callback is used when it exists and `force` is false. Writes and publication ask for the full
// one.
void Object::current(bool force) const {
  const Store store(access_.root, false);
  if (member(store.record, "root_id") != access_.scope["root_id"] || !access_.recheck) {
    throw Error("ROOT_IDENTITY_CHANGED", "Image transfer root identity changed");
  }
  if (force || !access_.recheck_cached) {
    access_.recheck(store);
  } else {
    access_.recheck_cached(store);
  }
}

Json::Value Object::initial() const {
  // One null for each chunk; a null means not confirmed, and a confirmed chunk holds its SHA-256
  // in that place.
  Json::Value chunks(Json::arrayValue);
  for (std::uint64_t i = 0; i < node_image_chunk_count(size_); ++i) chunks.append(Json::Value());
  return object({{"schema_version", 1},
                 {"request_sha256", task_["request_sha256"]},
                 {"kind", kind_},
                 {"sha256", sha256_},
                 {"size", Json::Int64(size_)},
                 {"state", "receiving"},
                 {"chunks", chunks},
                 {"pending", Json::Value()},
                 {"part_identity", Json::Value()}});
}

void Object::checked() const {
  const Json::Value& j = journal_;
  const std::uint64_t count = node_image_chunk_count(size_);
  // The journal must hold exactly these members and name this very object and request, so a
  // journal copied from another object is refused.
  if (!node_image::same_members(j, {"schema_version", "request_sha256", "kind", "sha256", "size", "state", "chunks",
                                    "pending", "part_identity"}) ||
      j["schema_version"] != Json::Value(1) || j["request_sha256"] != task_["request_sha256"] ||
      j["kind"] != Json::Value(kind_) || j["sha256"] != Json::Value(sha256_) ||
      !node_image::unsigned_integer(j["size"]) || j["size"].asUInt64() != size_ ||
      !node_image::text(j["state"], "receiving|verified|failed") || !j["chunks"].isArray() ||
      j["chunks"].size() != count) {
    history();
  }
  const Json::Value& identity = j["part_identity"];
  // The identity stays null until a part file exists and its identity has been recorded.
  if (!identity.isNull() && (!identity.isString() || identity.asString().empty() || identity.asString().size() > 512)) {
    history();
  }
  bool any_missing = false;
  for (const Json::Value& chunk : j["chunks"]) {
    if (chunk.isNull()) {
      any_missing = true;
    } else if (!node_image::sha(chunk)) {
      history();
    }
  }
  const Json::Value& pending = j["pending"];
  if (!pending.isNull()) {
    // A pending chunk must be in range, still unconfirmed, and belong to a journal in "receiving".
    // Code that confirms the pending chunk or leaves that state must therefore clear `pending` in
    // the same save.
    if (!node_image::same_members(pending, {"index", "sha256"}) || !node_image::unsigned_integer(pending["index"]) ||
        pending["index"].asUInt64() >= count || !node_image::sha(pending["sha256"]) ||
        !j["chunks"][Json::ArrayIndex(pending["index"].asUInt64())].isNull() ||
        j["state"] != Json::Value("receiving")) {
      history();
    }
  }
  if (j["state"] == Json::Value("verified") && any_missing) history();
}

void Object::save() {
  // The journal is checked before it is written, so a state that load() would refuse is not put on
  // disk. The first flag given to atomic_write allows the existing journal to be replaced; the
  // creating calls pass false there.
  checked();
  current(false);
  atomic_write(journal_path_, encode(journal_), true, true, false);
  current(false);
}

void Object::load() {
  journal_ = metadata(journal_path_, 8192);
  checked();
}

void Object::require_no_files() const {
  // Called when there is no journal. A part, final file or lock without one cannot be explained by
  // the order of the writes, so it is refused instead of adopted.
  if (present(part_path_) || present(final_path_) || present(lock_path_)) history();
}

// The checks of `staged` without holding the bytes; the SHA-256 of chunk
// `wanted` as staged (empty when nothing is staged).
std::string Object::verify(std::uint64_t wanted) const {
  std::string sha;
  staged(false, wanted, &sha);
  return sha;
}

// Verification of the staged bytes: the part (or else the final file) is
// judged and every confirmed chunk's range hashes to its journal entry; a
// present final file hashes to the object. With `keep` the bytes are
// returned, and their SHA-256 through `bytes_sha256`; the chunks are
// hashed several at a time either way.
std::string Object::staged(bool keep, std::uint64_t wanted, std::string* wanted_sha256,
                           std::string* bytes_sha256) const {
  const bool part = present(part_path_);
  const bool final_present = present(final_path_);
  if (!part && !final_present) {
    // With nothing staged, the journal may claim nothing: no verified state, no part identity and
    // no confirmed chunk. A pending entry is allowed, since it is saved before the part is
    // created.
    if (journal_["state"] == Json::Value("verified") || !journal_["part_identity"].isNull()) history();
    for (const Json::Value& chunk : journal_["chunks"]) {
      if (!chunk.isNull()) history();
    }
    return std::string();
  }
  if (part) {
    const Json::Value& identity = journal_["part_identity"];
    // A null identity is accepted here because a request can stop after creating the part and
    // before recording its identity. The next write records it.
    if (identity.isString()) {
      std::string now;
      try {
        now = writable_file_identity(part_path_);
      } catch (...) {
        history();
      }
      if (now != identity.asString()) history();
    }
  }
  // Part and final file can both exist when a request stopped between publishing and deleting the
  // part. The part is then the source of the chunk checks, and the final file is hashed separately
  // below.
  const fs::path& source = part ? part_path_ : final_path_;
  const Json::Value& chunks = journal_["chunks"];
  std::vector<std::uint64_t> ranges;
  for (Json::ArrayIndex i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].isNull() || i == wanted) ranges.push_back(i);
  }
  std::vector<std::string> sums(ranges.size());
  std::string bytes;
  std::string whole;
  // Bytes read whole (kept, or a final file as the source, which must hash
  // to the object) are hashed whole too, beside their chunks.
  if (keep || !part) {
    bytes = file_bytes(source, size_);
    // One extra job hashes the whole buffer beside the chunks. Each job writes its own element of
    // `sums`, and only the extra one writes `whole`, so no lock is needed.
    in_parallel(ranges.size() + 1, [&](std::size_t k) {
      if (k == ranges.size()) {
        whole = digest(bytes);
        return;
      }
      const std::uint64_t i = ranges[k];
      sums[k] = digest(bytes.substr(i * kNodeImageChunkBytes, node_image_chunk_length(size_, i)));
    });
  } else {
    const StagedFile file(source, size_);
    in_parallel(ranges.size(), [&](std::size_t k) {
      // Each thread keeps one buffer across its jobs, so memory grows with the number of threads
      // and not with the object size.
      thread_local std::string buffer;
      sums[k] = file.chunk_digest(ranges[k], buffer);
    });
    file.at_end();
  }
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Json::Value& entry = chunks[Json::ArrayIndex(ranges[k])];
    // Only confirmed chunks are judged. A wanted chunk that is still unconfirmed just has its
    // digest reported, since its range may hold zeros or an interrupted write.
    if (!entry.isNull() && sums[k] != entry.asString()) history();
    if (ranges[k] == wanted && wanted_sha256) *wanted_sha256 = sums[k];
  }
  if (final_present && (part ? digest(file_bytes(final_path_, size_)) : whole) != sha256_) history();
  if (journal_["state"] == Json::Value("verified") && !final_present) history();
  // `whole` stays empty when only chunk ranges of a part were read, so this value is meaningful
  // only with `keep` or a final file as the source.
  if (bytes_sha256) *bytes_sha256 = whole;
  return bytes;
}

void Object::finish() {
  // Returns quietly while a chunk is missing, which lets the write call this after every confirmed
  // chunk.
  for (const Json::Value& chunk : journal_["chunks"]) {
    if (chunk.isNull()) return;
  }
  std::string bytes_sha256;
  const std::string bytes = staged(true, UINT64_MAX, nullptr, &bytes_sha256);
  // Every chunk matched its own digest, yet together they are not the declared object. The failed
  // state is saved before the throw, so later writes are refused without another attempt.
  if (bytes_sha256 != sha256_) {
    journal_["state"] = "failed";
    journal_["pending"] = Json::Value();
    save();
    throw Error("PACKAGE_INVALID", "Received object SHA-256 differs from its declaration");
  }
  if (kind_ == "descriptor") {
    Json::Value descriptor;
    try {
      descriptor = local_image_descriptor(bytes);
    } catch (const Error& e) {
      // Only a verdict on the content marks the object as failed. Other errors leave the journal
      // as it was, so the request can be repeated.
      if (e.code == "PACKAGE_INVALID" || e.code == "INVALID_ARGUMENT") {
        journal_["state"] = "failed";
        save();
      }
      throw;
    }
    if (!closure_fits(descriptor, bytes.size(), task_["source"])) {
      journal_["state"] = "failed";
      save();
      throw Error("PACKAGE_INVALID", "Descriptor budget differs from original admission");
    }
  }
  current(true);
  // The final file may already be there if an earlier request stopped before saving "verified". It
  // is accepted only when its bytes hash to the object.
  if (present(final_path_)) {
    if (digest(file_bytes(final_path_, size_)) != sha256_) history();
  } else {
    atomic_write(final_path_, bytes, false, true, false);
  }
  current(true);
  // The order matters: the final file is published, then the journal says "verified", then the
  // part is deleted. A stop in between leaves at least one complete copy and a journal that
  // staged() accepts.
  journal_["state"] = "verified";
  journal_["pending"] = Json::Value();
  save();
  if (present(part_path_)) {
    current(false);
    if (!journal_["part_identity"].isString()) history();
    delete_owned_file(part_path_, journal_["part_identity"].asString());
  }
}

Json::Value Object::progress() const {
  // Received bytes count confirmed chunks only, with the last one at its real length. For an
  // object of two and a half chunks with the first and last confirmed, that is one and a half
  // chunks, and index 1 is listed as missing.
  Json::Value missing(Json::arrayValue);
  std::uint64_t received = 0;
  const Json::Value& chunks = journal_["chunks"];
  for (Json::ArrayIndex i = 0; i < chunks.size(); ++i) {
    if (chunks[i].isNull()) {
      missing.append(Json::Int64(i));
    } else {
      received += node_image_chunk_length(size_, i);
    }
  }
  return object({{"schema", "orvik-node-image-object/1"},
                 {"request_ref", task_["request_ref"]},
                 {"request_sha256", task_["request_sha256"]},
                 {"kind", kind_},
                 {"sha256", sha256_},
                 {"size", Json::Int64(size_)},
                 {"state", journal_["state"]},
                 {"received_bytes", Json::Int64(received)},
                 {"missing_chunks", missing},
                 {"pending_chunk", journal_["pending"]},
                 {"package_validated", false},
                 {"VM_created", false}});
}

// Writes `bytes` at `offset` of the part through one descriptor that is
// judged before the write and flushed after it.
void write_in_place(const fs::path& part, std::uint64_t size, std::uint64_t offset, const std::string& bytes) {
  // Opened without O_CREAT, so a part that has disappeared is an error and is not replaced by a
  // new file.
  UniqueFd file(::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file) throw Error("IO_ERROR", "Cannot open owned image part");
  struct stat st {};
  // The part must already have its full size. A chunk in the fixed geometry then overwrites bytes
  // in place and does not change the length.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    history();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(file.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("IO_ERROR", "Image chunk write failed");
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the caller records the chunk as confirmed; otherwise a crash
  // could leave a journal entry for data that was lost.
  if (::fdatasync(file.get()) != 0) throw Error("IO_ERROR", "Cannot persist image chunk");
}

}  // namespace

fs::path node_image_staging_path(const NodeImageTaskAccess& access, const std::string& request_id) {
  // Computes and judges the path without creating anything, so the returned directory may not
  // exist yet.
  node_image_task_read(access, request_id);
  const fs::path root = transfer_root(access.root);
  const fs::path directory = root / "node-image-staging" / staging_name(access.scope, request_id);
  paths(root, directory);
  return directory;
}

Json::Value node_image_object_write(const NodeImageTaskAccess& access, const std::string& request_id,
                                    const std::string& kind, const std::string& sha256, std::uint64_t size,
                                    std::uint64_t offset, const std::string& chunk_sha256, const std::string& bytes) {
  // `offset < size` is tested first so that `size - offset` cannot wrap. With chunks of C bytes
  // and a size of 2C + 100, offset 2C needs exactly 100 bytes, and offset C + 1 is refused.
  if (!node_image::sha(Json::Value(chunk_sha256)) || offset >= size || offset % kNodeImageChunkBytes != 0 ||
      bytes.empty() || bytes.size() != std::min<std::uint64_t>(size - offset, kNodeImageChunkBytes) ||
      digest(bytes) != chunk_sha256) {
    throw Error("INVALID_ARGUMENT", "Use one exact fixed-geometry image chunk and SHA-256");
  }
  Object o(access, request_id, kind, sha256, size);
  o.current(false);
  make_directories(o.root_, o.directory_);
  const fs::path transfer = o.directory_ / "transfer.json";
  if (present(transfer)) {
    if (metadata(transfer, 2048) != o.transfer_record_) history();
  } else {
    try {
      atomic_write(transfer, encode(o.transfer_record_), false, true, false);
    } catch (const Error& e) {
      // Another writer of the same request may have created the record first. That is fine as long
      // as its content is the same.
      if (e.code != "ALREADY_EXISTS" || metadata(transfer, 2048) != o.transfer_record_) throw;
    }
  }
  // The mark comes after the record is on disk, because the constructor refuses a marked task
  // whose transfer.json is absent.
  node_image_task_transfer_mark(access, request_id);
  o.current(false);
  make_directories(o.root_, o.journal_path_.parent_path());
  make_directories(o.root_, o.final_path_.parent_path());
  if (!present(o.journal_path_)) {
    // A writer racing the very first chunk may have made the lock and the
    // journal in between: look once more before refusing.
    if (present(o.lock_path_) && !present(o.part_path_) && !present(o.final_path_) && present(o.journal_path_)) {
      // the other writer's journal is there now: go on to the lock
    } else {
      o.require_no_files();
      try {
        // Created without replacing, so a journal made by a racing writer survives. ALREADY_EXISTS
        // is ignored, and that journal is loaded below.
        atomic_write(o.journal_path_, encode(o.initial()), false, true, false);
      } catch (const Error& e) {
        if (e.code != "ALREADY_EXISTS") throw;
      }
    }
  }
  if (!present(o.lock_path_)) {
    // The first lock leaves its file behind: staged files that are refused
    // anyway are judged before it, so a refusal changes nothing on disk.
    o.load();
    o.verify();
  }
  const FileLock lock(o.lock_path_, false);
  if (!present(o.journal_path_)) history();
  // Loaded and verified again under the lock, since another writer may have confirmed chunks or
  // finished the object while this one waited.
  o.load();
  o.verify();
  if (o.journal_["state"] == Json::Value("failed")) {
    throw Error("PACKAGE_INVALID", "Original received object failed validation; preserve its history");
  }
  const std::uint64_t index = offset / kNodeImageChunkBytes;
  // A repeated chunk is answered from the journal without writing it again. It also completes what
  // an earlier request left undone: finish() if all chunks are confirmed but not yet verified, or
  // the deletion of a leftover part.
  if (o.confirmed(index)) {
    if (o.journal_["chunks"][Json::ArrayIndex(index)].asString() != chunk_sha256) {
      throw Error("REQUEST_CONFLICT", "Confirmed original chunk has different bytes");
    }
    if (o.journal_["state"] != Json::Value("verified")) {
      o.finish();
    } else if (present(o.part_path_)) {
      o.current(false);
      delete_owned_file(o.part_path_, o.journal_["part_identity"].asString());
    }
    return o.progress();
  }
  Json::Value& pending = o.journal_["pending"];
  // An unfinished chunk must be completed with the same bytes before another range is taken, so at
  // most one unconfirmed range can be half written.
  if (!pending.isNull()) {
    if (pending["index"].asUInt64() != index || pending["sha256"].asString() != chunk_sha256) {
      throw Error("REQUEST_CONFLICT", "Continue the original pending chunk before another range");
    }
  } else {
    // The intention is saved before any byte of the chunk is written, so a request after a crash
    // can tell which range may be incomplete.
    pending = object({{"index", Json::Int64(index)}, {"sha256", chunk_sha256}});
    o.save();
  }
  o.current(false);
  std::uint64_t available = 0;
  // The test for `available < size` comes first so that the subtraction cannot wrap. The full
  // object size is asked for on each new chunk, even when the part already occupies its space.
  if (!node_image::available_bytes(access.root, available) || available < size ||
      available - size < kSafetyMargin) {
    throw Error("NODE_IMAGE_CAPACITY", "Image range lacks physical free space and its safety margin");
  }
  // Filled with zeros to the full size, so chunks can arrive in any order at their final offsets.
  if (!present(o.part_path_)) atomic_write(o.part_path_, std::string(size, '\0'), false, true, false);
  const std::string identity = writable_file_identity(o.part_path_);
  if (o.journal_["part_identity"].isNull()) {
    o.journal_["part_identity"] = identity;
    o.save();
  } else if (o.journal_["part_identity"].asString() != identity) {
    history();
  }
  o.current(false);
  // Checks the confirmed chunks once more and returns the digest of this range as it stands. If an
  // earlier request wrote the bytes but did not confirm them, the digests agree and the write is
  // skipped.
  const std::string staged = o.verify(index);
  o.current(true);
  if (staged != chunk_sha256) {
    write_in_place(o.part_path_, size, offset, bytes);
  }
  o.current(true);
  // The name must still lead to the file recorded in the journal before the chunk is confirmed, so
  // a part replaced during the write is refused.
  if (writable_file_identity(o.part_path_) != identity) history();
  // Confirming the chunk and clearing `pending` go into one save, because checked() refuses a
  // pending entry whose chunk is already confirmed.
  o.journal_["chunks"][Json::ArrayIndex(index)] = chunk_sha256;
  o.journal_["pending"] = Json::Value();
  o.save();
  o.finish();
  o.current(false);
  return o.progress();
}

Json::Value node_image_object_query(const NodeImageTaskAccess& access, const std::string& request_id,
                                    const std::string& kind, const std::string& sha256, std::uint64_t size) {
  Object o(access, request_id, kind, sha256, size);
  if (present(o.journal_path_)) {
    o.load();
  } else {
    o.require_no_files();
    // Without a journal the answer comes from an empty one kept in memory. The query does not save
    // it and takes no lock.
    o.journal_ = o.initial();
  }
  o.verify();
  o.current(false);
  return o.progress();
}

fs::path node_image_received_directory(const NodeImageTaskAccess& access, const std::string& request_id) {
  const Json::Value task = node_image_task_read(access, request_id);
  const Json::Value& source = task["source"];
  Object o(access, request_id, "descriptor", source["image_sha256"].asString(), source["image_bytes"].asUInt64());
  if (present(o.journal_path_)) {
    o.load();
    // Only the descriptor must be verified for the directory to be returned. Its objects are not
    // examined here and may still be missing.
    if (o.journal_["state"] == Json::Value("verified")) {
      o.verify();
      o.current(false);
      return o.directory_;
    }
  } else {
    o.require_no_files();
  }
  throw Error("NODE_IMAGE_DESCRIPTOR_REQUIRED", "Original descriptor is not verified");
}

}  // namespace orvik
