// A node's data root in a private per-user folder, an image package of a
// descriptor and content objects, and the access of one channel scope.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik_image_test {

namespace fs = std::filesystem;
using orvik::object;

// Sets up a real store in a private home and builds task requests, packages and chunk writes that
// fit it. NodeImageHome::SetUp opens the store first and derives access from its root and id, and
// the location, body and chunk helpers then use the same values. A Package supplies the source for
// a body, and once that task is accepted, send_all writes its bytes through chunk under the
// fixture's access. The free functions work on the disk directly, to compare trees, plant journal
// records or use up free space.
inline const std::string kNode = "node-" + std::string(32, 'a');

// Gives the code and message of an orvik::Error as "CODE: message", and an empty string if f
// returned normally. Any other exception passes through to the test.
inline std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvik::Error& e) {
    return e.code + ": " + e.what();
  }
  return "";
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are created and an existing file is replaced. The temporary stream
// closes at the end of its statement, so the bytes can be read back at once.
inline void spill(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `dir`: its relative path, SHA-256 and link count.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // A missing directory gives the same empty map as an empty one, so a test can take a snapshot
  // before the directory exists.
  if (!fs::exists(dir, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    // Links are tested first, because is_regular_file follows them and would report a link to a
    // file as the file itself.
    if (entry.is_symlink()) {
      files[name] = "link";
    } else if (entry.is_regular_file()) {
      // The link count is part of the value, so a further hard link to a file changes the snapshot
      // even though its bytes are the same.
      files[name] = orvik::digest(slurp(entry.path())) + " " + std::to_string(fs::hard_link_count(entry.path()));
    } else {
      files[name] = "dir";
    }
  }
  return files;
}

// The bytes available to an unprivileged writer on the file system of `path`.
inline std::uint64_t available_bytes(const fs::path& path) {
  struct statvfs vfs {};
  // A failed query counts as no space at all, and leave_available then stops at its first
  // assertion unless 0 bytes were asked for.
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  // f_bavail counts units of f_frsize bytes. The cast comes before the product so that it is
  // formed in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Leaves exactly `left` bytes (a multiple of the page size) available on the
// file system of `path` by the size of the file `fill` beside it.
inline void leave_available(const fs::path& path, const fs::path& fill, std::uint64_t left) {
  std::error_code error;
  // An earlier fill file is removed before measuring, otherwise the space it holds would count as
  // used. The error is ignored because the file may not exist yet.
  fs::remove(fill, error);
  const std::uint64_t now = available_bytes(path);
  // A failed ASSERT leaves only this function, and the test that called it goes on. A caller that
  // depends on the space has to check for a fatal failure itself.
  ASSERT_GE(now, left);
  // fallocate rejects a length of 0, so an exact fit needs no fill file.
  if (now == left) return;
  const int file = ::open(fill.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Mode 0 really reserves the blocks, where merely setting the size would leave a sparse file
  // that takes no space. With 1048576 bytes available and 65536 to be left, it reserves 983040.
  // The result is kept until the descriptor is closed, because a failed ASSERT would return before
  // the close.
  const int allocated = ::fallocate(file, 0, 0, static_cast<off_t>(now - left));
  ::close(file);
  ASSERT_EQ(allocated, 0);
  // Measured again, because block rounding, metadata or another writer can make the space differ
  // from the plain subtraction.
  ASSERT_EQ(available_bytes(path), left);
}

// Copies of the journal record `seed` (accepted for `access`) under the
// ids "task-0".."task-<count - 1>", each stored under its own task key in
// the journal directory `tasks`.
inline void copy_records(const orvik::NodeImageTaskAccess& access, const fs::path& tasks, const Json::Value& seed,
                         int count) {
  for (int i = 0; i < count; ++i) {
    Json::Value r = seed;
    const std::string id = "task-" + std::to_string(i);
    // The id stands in the record and again in its body, and both are changed so that they agree.
    r["request_id"] = id;
    r["body"]["request_id"] = id;
    // The hash is computed after the id was changed. The one copied from the seed would belong to
    // the seed's body.
    r["body_sha256"] = orvik::digest(orvik::cloud_canonical_json(r["body"]));
    // The file is written straight into the journal without an accept, which makes many records
    // cheap to produce. Its name comes from the scope and the new id.
    spill(tasks / (orvik::node_image::task_key(access.scope, id) + ".json"), orvik::encode(r));
  }
}

// A package: content objects of the given sizes (bytes from a seed) and
// the image descriptor that declares them.
struct Package {
  std::vector<std::string> objects;
  std::string descriptor;

  explicit Package(const std::vector<std::size_t>& sizes, char seed = 'p') {
    Json::Value list(Json::arrayValue);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string bytes(sizes[i], '\0');
      // The bytes depend on position, object index and seed. With the default seed 'p' (112),
      // object 0 starts 112, 243, 118 and object 1 starts 119, so neighbouring objects of equal
      // size get different digests. Another seed gives another package of the same shape.
      for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 131 + i * 7 + seed) & 0xff);
      objects.push_back(bytes);
      list.append(object({{"digest", orvik::digest(bytes)}, {"size", Json::UInt64(bytes.size())}}));
    }
    // The first object doubles as the manifest, so sizes must have at least one entry.
    descriptor = orvik::encode(object({{"format", "orvik-image-directory/1"},
                                       {"state", "complete"},
                                       {"manifest_sha256", list[0]["digest"]},
                                       {"objects", list},
                                       {"provenance", object({{"kind", "private-local"}})}}));
  }
  Json::Value source() const {
    // The transfer covers the descriptor and all objects, while image_bytes counts the descriptor
    // alone. A 300-byte descriptor with objects of 10 and 20 bytes gives 330 transfer bytes and an
    // object count of 2.
    std::uint64_t total = descriptor.size();
    for (const std::string& o : objects) total += o.size();
    return object({{"schema", "orvik-node-image-source/1"},
                   {"kind", "client-package"},
                   {"image_sha256", orvik::digest(descriptor)},
                   {"image_bytes", Json::UInt64(descriptor.size())},
                   {"transfer_bytes", Json::UInt64(total)},
                   {"object_count", Json::UInt64(objects.size())}});
  }
};

class NodeImageHome : public orvik::testing_support::PrivateHome {
 protected:
  void SetUp() override {
    // The base class prepares the private home first, because the store is then opened at the
    // default root.
    PrivateHome::SetUp();
    const orvik::Store store(default_root(), true);
    // The store is local to SetUp, so its root and id are copied into members that outlast it.
    root = store.root;
    root_id = store.record["root_id"].asString();
    // Comes last, since access_for reads root and root_id.
    access = access_for("app_orvik");
  }

  // Another app name gives another scope over the same root, which lets a test check that two
  // accounts are kept apart. Both rechecks accept everything and only count, and all accesses made
  // here share the two counters.
  orvik::NodeImageTaskAccess access_for(const std::string& app) {
    orvik::NodeImageTaskAccess a;
    a.scope = object({{"app_id", app}, {"owner_id", "owner1"}, {"node_id", kNode}, {"root_id", root_id}});
    a.root = root;
    a.recheck = [this](const orvik::Store&) { ++forced; };
    a.recheck_cached = [this](const orvik::Store&) { ++cached; };
    return a;
  }

  Json::Value location() const {
    return object({{"schema", "orvik-node-image-location/1"}, {"node_id", kNode}, {"root_id", root_id}});
  }

  Json::Value body(const std::string& id, const Json::Value& source, const std::string& name = "dos") const {
    return object({{"schema_version", 1},
                   {"operation", "run"},
                   {"request_id", id},
                   {"location", location()},
                   {"source", source},
                   {"arguments", object({{"name", name}, {"guest_arch", "x64"}})}});
  }

  fs::path tasks() const { return user_folder() / "node-control" / "image-tasks"; }
  // The key is formed from the scope and the id, so the access must be the one the task was
  // accepted under.
  fs::path record_file(const orvik::NodeImageTaskAccess& a, const std::string& id) const {
    return tasks() / (orvik::node_image::task_key(a.scope, id) + ".json");
  }

  // Sends one chunk of `bytes` (the object `kind`, `sha`, `size`).
  Json::Value chunk(const std::string& id, const std::string& kind, const std::string& object_bytes,
                    std::uint64_t index, const std::string& declared_sha = "") {
    // The last chunk is cut short by substr. An index whose offset lies beyond the end throws
    // std::out_of_range here, before anything is written.
    const std::string piece = object_bytes.substr(index * orvik::kNodeImageChunkBytes, orvik::kNodeImageChunkBytes);
    // A given declared_sha replaces only the digest of the whole object, while the chunk's own
    // digest stays correct. A test can so claim an object that its bytes do not match.
    return orvik::node_image_object_write(access, id, kind,
                                          declared_sha.empty() ? orvik::digest(object_bytes) : declared_sha,
                                          object_bytes.size(), index * orvik::kNodeImageChunkBytes,
                                          orvik::digest(piece), piece);
  }

  // Sends the whole package of an accepted task.
  void send_all(const std::string& id, const Package& package) {
    // The descriptor goes first, then the objects in their declared order, each with ascending
    // chunks. The answers are dropped, and the first orvik::Error ends the sending and reaches the
    // test.
    for (std::uint64_t i = 0; i < orvik::node_image_chunk_count(package.descriptor.size()); ++i) {
      chunk(id, "descriptor", package.descriptor, i);
    }
    for (const std::string& o : package.objects) {
      for (std::uint64_t i = 0; i < orvik::node_image_chunk_count(o.size()); ++i) chunk(id, "object", o, i);
    }
  }

  fs::path root;
  std::string root_id;
  orvik::NodeImageTaskAccess access;
  // Counts the calls of recheck, and cached below counts those of recheck_cached, so a test can
  // tell which kind of check an operation made.
  int forced = 0;
  int cached = 0;
};

}  // namespace orvik_image_test
