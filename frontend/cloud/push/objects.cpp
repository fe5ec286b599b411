/*
 * Cuts source files into objects named by their SHA-256 under a staging directory, and reads such
 * objects back with verification. capture_asset reads a file range by range, stores the ranges
 * that are not zero, and lists all ranges on index pages that are stored as objects too. It then
 * reads the file a second time to prove that it held still. The object table passed from call to
 * call keeps one size per digest, and read_exact serves both the check of objects already on disk
 * and the later reading of a capture.
 */
#include "frontend/cloud/push/objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/cloud/push/image_core.h"
#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::push {
namespace fs = std::filesystem;

namespace {

// If the first byte is 0 and the data equals itself shifted by one, each byte equals the one
// before it and so is 0. For 0 0 5 the comparison of 0 0 with 0 5 fails.
bool all_zero(const std::string& data) {
  return data.empty() || (data[0] == 0 && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0);
}

// Reads n bytes at `offset` into `buffer` unless the whole span is a hole,
// which reads as zeros without touching the disk. False on a short read.
bool read_range(int fd, std::uint64_t offset, std::uint64_t n, std::string& buffer, bool& hole) {
  hole = false;
  // Finds the next data at or after offset; ENXIO means there is none. For a range from 8388608 to
  // 16777216, data found at 20000000 means the whole range is a hole. With other lseek errors the
  // range is simply read.
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if ((data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= offset + n)) {
    // Past the end is no hole: a file that shrank reads short.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset + n) return false;
    // The buffer is not touched for a hole and still holds the previous range, so callers must
    // test hole before looking at it.
    hole = true;
    return true;
  }
  // Sized to exactly n, since callers test and hash the whole buffer and the last range may be
  // shorter.
  buffer.resize(n);
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buffer.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::uint64_t>(r);
  }
  return true;
}

bool more_bytes_at(int fd, std::uint64_t offset) {
  char byte;
  ssize_t r;
  do {
    r = ::pread(fd, &byte, 1, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

Error source_changed(const char* message, const std::string& device) {
  return Error("SOURCE_CHANGED", message, object({{"device_id", device}}));
}

}  // namespace

// A digest starting with "ab" is placed in objects/ab/ under its full name.
fs::path object_path(const fs::path& directory, const std::string& digest) {
  return directory / "objects" / digest.substr(0, 2) / digest;
}

FileRead read_exact(const fs::path& path, std::uint64_t size, std::string& out) {
  // O_NOFOLLOW refuses a symbolic link at the final name, and O_NONBLOCK keeps the open of a FIFO
  // from waiting before its type is checked. Type and size are taken from the open descriptor, so
  // they describe the file that is read.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return FileRead::wrong_type_or_size;
  }
  out.resize(size);
  std::uint64_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(file.get(), out.data() + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return FileRead::read_failed;
    got += static_cast<std::uint64_t>(r);
  }
  char extra;
  // One more read must report the end of the file; a further byte means it grew after the size
  // check.
  if (::read(file.get(), &extra, 1) != 0) return FileRead::read_failed;
  return FileRead::ok;
}

void store_capture_object(const fs::path& stage, const std::string& digest, const std::string& content,
                          ObjectTable& table) {
  // Recorded before the disk is consulted. A digest already in the table is still checked on disk
  // below, so repeated content is verified and not written again.
  const auto [it, inserted] = table.emplace(digest, content.size());
  if (!inserted && it->second != content.size()) {
    throw Error("OBJECT_INTEGRITY_FAILED", "One capture digest has conflicting sizes");
  }
  const fs::path path = object_path(stage, digest);
  struct stat st {};
  // lstat sees a dangling link as existing, so it goes on to read_exact and is refused there
  // instead of being taken for a free path.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    try {
      create_private_directories(path.parent_path());
    } catch (const fs::filesystem_error& e) {
      throw file_system_failure(e);
    }
    atomic_write(path, content, false, true, false);
    return;
  }
  std::string existing;
  switch (read_exact(path, content.size(), existing)) {
    case FileRead::wrong_type_or_size:
      throw Error("OBJECT_INTEGRITY_FAILED", "A capture object path is unsafe");
    case FileRead::read_failed:
      throw Error("OBJECT_INTEGRITY_FAILED", "A capture object failed verification");
    case FileRead::ok:
      // The qualified name is needed because the parameter digest hides the function.
      if (orvik::digest(existing) != digest) throw Error("OBJECT_INTEGRITY_FAILED", "A capture object failed verification");
  }
}

CapturedAsset capture_asset(const Json::Value& element, const fs::path& source, const fs::path& stage,
                            ObjectTable& table) {
  const std::string device = text_of(member(element, "device_id"));
  const Json::Value& declared = member(element, "file_bytes");
  // A missing or unsuitable size becomes 0, which the next check refuses. Past it F is at least 1,
  // so there is at least one range and one page.
  const std::uint64_t F = declared.isUInt64() ? declared.asUInt64() : 0;
  struct stat st {};
  if (F == 0 || ::stat(source.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != F) {
    throw source_changed("A source asset changed after the upload plan", device);
  }

  CapturedAsset asset;
  Json::Value pending(Json::arrayValue);
  // The stretch of the file the pending page covers. After a first page of 4096 ranges of 8388608
  // bytes, page_offset is 34359738368.
  std::uint64_t page_offset = 0, page_bytes = 0;
  // One key per range in file order, either its digest or "zero", which no hexadecimal digest can
  // equal. The second pass is compared with this list.
  std::vector<std::string> keys;
  std::string buffer;
  buffer.reserve(kRangeBytes);
  auto flush = [&] {
    // Without this, a file whose ranges exactly fill its last page would get an empty page from
    // the final flush.
    if (pending.empty()) return;
    const Json::Value page = object({{"format", "orvik-index/1"},
                                     {"asset_id", device},
                                     {"page", static_cast<Json::UInt64>(asset.pages.size())},
                                     {"ranges", pending}});
    std::string text = cloud_canonical_json(page);
    const std::string page_digest = orvik::digest(text);
    store_capture_object(stage, page_digest, text, table);
    // The braces evaluate from left to right, so the size is taken before text is moved away.
    asset.pages.push_back({object({{"sha256", page_digest},
                                   {"object_bytes", static_cast<Json::UInt64>(text.size())},
                                   {"file_offset", Json::UInt64(page_offset)},
                                   {"file_bytes", Json::UInt64(page_bytes)}}),
                           std::move(text)});
    page_offset += page_bytes;
    page_bytes = 0;
    pending = Json::Value(Json::arrayValue);
  };

  {
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw Error("IO_ERROR", "Cannot open a source asset for Cloud capture");
    for (std::uint64_t offset = 0; offset < F;) {
      // Runs before each range in both passes, so a long capture can be stopped between reads.
      image_budget_check();
      const std::uint64_t n = std::min(kRangeBytes, F - offset);
      bool hole = false;
      if (!read_range(file.get(), offset, n, buffer, hole)) {
        throw source_changed("A source asset changed during Cloud capture", device);
      }
      Json::Value range = object({{"offset", Json::UInt64(offset)}, {"length", Json::UInt64(n)}});
      // Stored zeros and holes get the same key, so a change in how the file system keeps them is
      // not seen as a change of content. hole is tested first because the buffer is stale then.
      if (hole || all_zero(buffer)) {
        range["zero"] = true;
        keys.emplace_back("zero");
      } else {
        const std::string range_digest = orvik::digest(buffer);
        range["zero"] = false;
        range["sha256"] = range_digest;
        store_capture_object(stage, range_digest, buffer, table);
        keys.push_back(range_digest);
      }
      pending.append(range);
      page_bytes += n;
      if (pending.size() == kRangesPerPage) flush();
      offset += n;
    }
    flush();
    if (more_bytes_at(file.get(), F)) throw source_changed("A source asset grew during Cloud capture", device);
  }

  // Second pass: the same boundaries must give the same keys.
  {
    const char* changed = "A source asset changed during Cloud capture";
    // Opened anew by path, so a file put in the source's place after the first pass is compared as
    // well.
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != F) {
      throw source_changed(changed, device);
    }
    std::size_t index = 0;
    std::uint64_t offset = 0;
    for (; offset < F; ++index) {
      image_budget_check();
      const std::uint64_t n = std::min(kRangeBytes, F - offset);
      bool hole = false;
      if (!read_range(file.get(), offset, n, buffer, hole)) throw source_changed(changed, device);
      const std::string key = hole || all_zero(buffer) ? std::string("zero") : orvik::digest(buffer);
      // The index test comes first to keep the access within keys.
      if (index >= keys.size() || key != keys[index]) throw source_changed(changed, device);
      offset += n;
    }
    if (offset != F || index != keys.size() || more_bytes_at(file.get(), F)) throw source_changed(changed, device);
  }

  Json::Value pages(Json::arrayValue);
  for (const CapturedPage& page : asset.pages) pages.append(page.reference);
  asset.declaration = object({{"id", device},
                              {"kind", member(element, "kind")},
                              {"format", member(element, "format")},
                              {"encoding", "identity"},
                              {"readonly", member(element, "readonly")},
                              {"logical_bytes", member(element, "logical_bytes")},
                              {"file_bytes", Json::UInt64(F)},
                              {"index_pages", pages}});
  return asset;
}

// Hashes the bytes on each call, so damage that leaves the size unchanged is found here.
std::string read_capture_bytes(const fs::path& capture_directory, const std::string& digest, std::uint64_t size) {
  std::string bytes;
  switch (read_exact(object_path(capture_directory, digest), size, bytes)) {
    case FileRead::wrong_type_or_size:
      throw Error("CAPTURE_CORRUPT", "A captured object is absent or has the wrong size");
    case FileRead::read_failed:
      throw Error("CAPTURE_CORRUPT", "A captured object failed SHA-256 verification");
    case FileRead::ok:
      break;
  }
  if (orvik::digest(bytes) != digest) throw Error("CAPTURE_CORRUPT", "A captured object failed SHA-256 verification");
  return bytes;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the test for an existing target and the move a single step, so two
  // processes cannot both claim the name. False covers an existing target as well as any other
  // failure.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return false;
  // A rename changes the directory, so the directory is synced for the new name to outlast a
  // crash.
  UniqueFd parent(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) ::fsync(parent.get());
  return true;
}

}  // namespace orvik::push
