/*
 * Checks an exported image directory and reads single files from it. local_image_validate resolves
 * the directory, parses image.json and stores the place in the descriptor as local_directory,
 * which the later reads rely on. The content check gets objects through a reader passed in, so it
 * does not depend on where they are kept. It compares the declared objects with those reached from
 * the manifest, then looks into qcow2 headers. Files are opened in one function, which refuses
 * links and changed lengths.
 */
#include "frontend/image/local/local_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/package_index.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/read_ahead.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// 8 MiB, the bound for the descriptor as well as for each single object.
constexpr std::uint64_t kFileLimit = 8388608;
constexpr const char* kDigest = "[0-9a-f]{64}";

[[noreturn]] void invalid(const char* message) { throw Error("PACKAGE_INVALID", message); }

bool is_digest(const Json::Value& value) { return value.isString() && full_match(value.asString(), kDigest); }

fs::path object_relative(const std::string& digest) { return fs::path("objects") / digest.substr(0, 2) / digest; }

void check_provenance(const Json::Value& descriptor) {
  const Json::Value& provenance = member(descriptor, "provenance");
  const Json::Value& official = member(provenance, "official_source");
  // The official source is optional, and the member count must fit its presence: two members with
  // it, one without. A further field is thus refused.
  const bool has_official = provenance.isObject() && provenance.isMember("official_source");
  if (!provenance.isObject() || text_of(member(provenance, "kind")) != "private-local" ||
      provenance.size() != (has_official ? 2u : 1u)) {
    invalid("Unsupported local image provenance");
  }
  if (has_official) {
    const std::string reference = text_of(member(official, "reference"));
    if (!official.isObject() || official.size() != 2 || reference.size() < 11 ||
        reference.rfind("official://", 0) != 0 || !is_digest(member(official, "manifest_sha256"))) {
      invalid("Invalid original official provenance");
    }
  }
}

// local_directory is added after parsing and is not an allowed field of image.json. It has to go
// before the descriptor is parsed again or compared with the file.
Json::Value without_directory(const Json::Value& descriptor) {
  Json::Value copy = descriptor;
  if (copy.isObject()) copy.removeMember("local_directory");
  return copy;
}

fs::path directory_of(const Json::Value& descriptor) { return fs::u8path(text_of(member(descriptor, "local_directory"))); }

// Reads `width` bytes with the highest first: 01 02 gives 1 * 256 + 2 = 258. At most 8 bytes fit
// the result.
std::uint64_t be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

namespace image {

// A negative `size` accepts whatever length the file has, up to the limit; otherwise the length
// must match exactly.
std::string read_package_file(const fs::path& root, const fs::path& relative, std::int64_t size) {
  image_budget_check();
  const char* links = "Package paths must stay inside the directory without links";
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) invalid(links);
    throw io_error(errno, utf8(root));
  }
  std::vector<fs::path> parts(relative.begin(), relative.end());
  fs::path walked = root;
  // O_NOFOLLOW guards only the last name of a path. Each part is therefore opened by itself from
  // the directory before it, so a link in the middle is refused too.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked /= parts[i];
    const bool last = i + 1 == parts.size();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. This way it opens and the file
    // type check below refuses it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    const int fd = ::openat(dir.get(), parts[i].c_str(), flags);
    if (fd < 0) {
      if (errno == ELOOP || (errno == ENOTDIR && !last)) invalid(links);
      throw io_error(errno, utf8(walked));
    }
    dir.reset(fd);
  }
  struct stat st {};
  const char* shape = "Package file type, link count or length is invalid";
  // The open descriptor is examined, not the path, so this is the same file that is read. A link
  // count above one means that the file has another name as well.
  if (::fstat(dir.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) invalid(shape);
  const std::uint64_t want = size < 0 ? static_cast<std::uint64_t>(st.st_size) : static_cast<std::uint64_t>(size);
  if (static_cast<std::uint64_t>(st.st_size) != want || want > kFileLimit) invalid(shape);
  std::string bytes(want, '\0');
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t r = ::read(dir.get(), bytes.data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 before `want` bytes means that the file became shorter.
    if (r <= 0) invalid("Package file changed while reading");
    got += static_cast<std::uint64_t>(r);
  }
  char extra;
  // One more read must find the end, or the file has grown since its length was taken.
  if (::read(dir.get(), &extra, 1) != 0) invalid("Package file changed while reading");
  return bytes;
}

}  // namespace image

Json::Value local_image_descriptor(const std::string& text) {
  image_budget_check();
  if (text.size() > kFileLimit) invalid("Image descriptor exceeds its normal size bound");
  Json::Value value = decode(text);
  if (!value.isObject()) invalid("Image descriptor must be an object");
  // These names are the whole format; a descriptor with another field is refused, not read in
  // part.
  static const std::set<std::string> names = {"format", "state", "manifest_sha256", "objects", "provenance"};
  for (const std::string& name : value.getMemberNames()) {
    if (!names.count(name)) invalid("Unsupported image descriptor field");
  }
  const Json::Value& objects = value["objects"];
  if (value["format"] != Json::Value("orvik-image-directory/1") || value["state"] != Json::Value("complete") ||
      !objects.isArray() || objects.empty() || objects.size() > 1000000 || !is_digest(value["manifest_sha256"])) {
    invalid("Unsupported or incomplete local image");
  }
  std::set<std::string> seen;
  for (const Json::Value& entry : objects) {
    image_budget_check();
    std::uint64_t size = 0;
    // The order matters: the digest is known to be a string before it is used, and insert comes
    // last. Its second value is false when the digest was there already, which refuses duplicates.
    if (!entry.isObject() || entry.size() != 2 || !is_digest(member(entry, "digest")) ||
        !entry.isMember("size") || !package::unsigned_value(entry["size"], size) || size > kFileLimit ||
        !seen.insert(entry["digest"].asString()).second) {
      invalid("Invalid or duplicate package object declaration");
    }
  }
  if (!seen.count(value["manifest_sha256"].asString())) invalid("Package manifest is missing");
  check_provenance(value);
  return value;
}

// Both digest and size must match one declared entry. The pattern is checked first because the
// digest becomes part of a path, and 64 hex digits cannot hold a slash.
std::string local_image_read_object(const Json::Value& descriptor, const std::string& digest, std::uint64_t size) {
  if (!full_match(digest, kDigest)) invalid("Invalid package object digest");
  bool declared = false;
  for (const Json::Value& entry : member(descriptor, "objects")) {
    std::uint64_t entry_size = 0;
    if (member(entry, "digest") == Json::Value(digest) && package::unsigned_value(member(entry, "size"), entry_size) &&
        entry_size == size) {
      declared = true;
      break;
    }
  }
  if (!declared) invalid("Object is outside the declared package closure");
  // Also keeps the cast below in range: a huge size could turn negative, which would mean any
  // length.
  if (size > kFileLimit) invalid("Package file type, link count or length is invalid");
  std::string bytes =
      image::read_package_file(directory_of(descriptor), object_relative(digest), static_cast<std::int64_t>(size));
  if (orvik::digest(bytes) != digest) invalid("Package object SHA-256 does not match");
  return bytes;
}

std::string local_image_read_descriptor(const Json::Value& descriptor) {
  std::string bytes = image::read_package_file(directory_of(descriptor), "image.json", -1);
  // Parsed values are compared, so other spacing in the file makes no difference, while a changed
  // value does. The bytes returned are those of the file.
  if (local_image_descriptor(bytes) != without_directory(descriptor)) invalid("Original image descriptor changed");
  return bytes;
}

void local_image_validate_content(const Json::Value& descriptor, const PackageObjectReader& reader) {
  if (!reader) throw Error("INVALID_ARGUMENT", "A package object reader is required");
  // Encoding and parsing again puts a descriptor made in memory through the same checks as one
  // from a file.
  const Json::Value value = local_image_descriptor(encode(without_directory(descriptor)));

  // Every declared object is read and verified, a few at a time on worker
  // threads; results are taken in declaration order, so the first failure
  // is the one a reading in order would meet.
  std::map<std::string, std::uint64_t> declared;
  {
    ReadAhead ahead(4);
    // The deadline belongs to the calling thread, so it is checked here before each result is
    // taken.
    const auto take = [&] {
      image_budget_check();
      ahead.next();
    };
    // Reads already started belong to earlier entries. They are finished first, so a failure among
    // them is reported before this one.
    const auto refuse = [&](const char* message) {
      while (!ahead.empty()) take();
      invalid(message);
    };
    for (const Json::Value& entry : value["objects"]) {
      std::uint64_t size = 0;
      if (!entry.isObject() || entry.size() != 2 || !member(entry, "digest").isString() ||
          !package::unsigned_value(member(entry, "size"), size)) {
        refuse("Invalid object declaration");
      }
      if (!declared.emplace(entry["digest"].asString(), size).second) refuse("Duplicate package object");
      if (ahead.full()) take();
      // Digest and size are copied because the read may run after the loop has moved on. Reads can
      // overlap, so `reader` must bear calls from several threads.
      ahead.start([&reader, digest = entry["digest"].asString(), size] { return reader(digest, size); });
    }
    while (!ahead.empty()) take();
  }
  const std::string manifest_digest = value["manifest_sha256"].asString();
  const auto manifest_entry = declared.find(manifest_digest);
  if (manifest_entry == declared.end()) invalid("Package manifest is missing");
  const CloudManifest manifest =
      cloud_validate_manifest(decode(reader(manifest_digest, manifest_entry->second)), manifest_digest);

  std::map<std::string, std::uint64_t> closure = {{manifest_digest, manifest_entry->second}};
  for (const CloudIndexReference& reference : manifest.index_references) {
    closure[reference.sha256] = reference.object_bytes;
    const CloudIndexPage page = cloud_validate_index(decode(reader(reference.sha256, reference.object_bytes)), reference);
    for (const CloudObjectReference& object : page.objects) {
      // Several ranges may use the same object. The second emplace inserts nothing, and the length
      // must then agree with the first.
      const auto [it, inserted] = closure.emplace(object.sha256, object.length);
      if (!inserted && it->second != object.length) invalid("Conflicting object sizes");
    }
  }
  // Equality works both ways: an object declared but never referenced is refused, as is one
  // referenced but not declared, or a differing size.
  if (closure != declared) invalid("Package object closure is not exact");

  // qcow2 assets: the first 104 bytes, rebuilt from the ranges that cover
  // them, must be a standalone header of the declared capacity.
  for (const Json::Value& asset : manifest.document["assets"]) {
    if (asset["format"] != Json::Value("qcow2")) continue;
    // Starts as zeros, so zero ranges can be skipped and still read correctly.
    std::array<unsigned char, 104> window {};
    for (const CloudIndexReference& reference : manifest.index_references) {
      // A page that starts at 104 or later cannot hold header bytes, so it is not read.
      if (reference.asset_id != text_of(asset["id"]) || reference.file_offset >= window.size()) continue;
      const Json::Value page = decode(reader(reference.sha256, reference.object_bytes));
      for (const Json::Value& range : page["ranges"]) {
        const std::uint64_t offset = range["offset"].asUInt64();
        if (offset >= window.size() || range["zero"].asBool()) continue;
        const std::string bytes = reader(range["sha256"].asString(), range["length"].asUInt64());
        // Only the part inside the window is copied: 50 bytes at offset 100 fill just 100 to 103.
        for (std::uint64_t i = 0; offset + i < window.size() && i < bytes.size(); ++i) {
          window[offset + i] = static_cast<unsigned char>(bytes[i]);
        }
      }
    }
    const unsigned char* h = window.data();
    const std::uint64_t version = be(h + 4, 4);
    // A version 2 header has 72 bytes, a version 3 header at least 104.
    const std::uint64_t header = version == 3 ? 104 : 72;
    // After the magic and the version, the backing file offset and length and the encryption
    // method must be zero, and the virtual size must equal the declared one. In version 3, bit 2
    // of the incompatible features marks an external data file.
    if (h[0] != 0x51 || h[1] != 0x46 || h[2] != 0x49 || h[3] != 0xFB || (version != 2 && version != 3) ||
        be(h + 8, 8) != 0 || be(h + 16, 4) != 0 || be(h + 32, 4) != 0 || asset["file_bytes"].asUInt64() < header ||
        be(h + 24, 8) != asset["logical_bytes"].asUInt64() || (version == 3 && (be(h + 72, 8) & 4) != 0)) {
      invalid("QCOW2 header must match its declared capacity without backing or external data files");
    }
  }
  check_provenance(value);
}

Json::Value local_image_validate(const fs::path& path) {
  try {
    const fs::path absolute = image_absolute(path);
    struct stat st {};
    std::error_code ec;
    // lstat looks at the given name itself, so a link to a good directory is refused. Links higher
    // up in the path are resolved below.
    if (::lstat(absolute.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !fs::is_directory(absolute, ec)) {
      invalid("Use a complete exported image directory");
    }
    const fs::path directory = image_canonical(absolute);
    Json::Value descriptor = local_image_descriptor(image::read_package_file(directory, "image.json", -1));
    // Must be set before the content check, as the reader finds its files through this field.
    descriptor["local_directory"] = utf8(directory);
    local_image_validate_content(descriptor, [&](const std::string& digest, std::uint64_t size) {
      return local_image_read_object(descriptor, digest, size);
    });
    return descriptor;
  } catch (const Error&) {
    // An Error keeps its own code, such as OUTCOME_UNKNOWN from the budget check.
    throw;
  } catch (const std::exception& e) {
    // Other exceptions, such as a filesystem error from resolving the path, are reported as an
    // invalid package.
    throw Error("PACKAGE_INVALID", e.what());
  }
}

}  // namespace orvik
