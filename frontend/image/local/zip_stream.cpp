// The ZIP64 archive of a local image directory: stored entries, every size
// known before its header, written strictly forward.
#include <zlib.h>

#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/image/local/local_image.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Appends the low `width` bytes of value, lowest first: 0x04034B50 in 4 bytes becomes 50 4B 03 04.
// Higher bytes are dropped.
void le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) out.push_back(static_cast<char>(value & 0xff));
}

struct Entry {
  std::string name;
  std::uint64_t size;
  std::uint64_t offset;
  std::uint32_t crc;
};

std::uint32_t crc_of(const std::string& data) {
  // Empty data skips the loop and keeps this starting value, 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // crc32 takes at most 4 GiB at a time; objects are 8 MiB at most.
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The fields local and central headers share: version needed, UTF-8 names,
// stored, 1980-01-01 00:00, CRC-32, sizes in the ZIP64 field, name and
// extra field lengths.
void shared_fields(std::string& out, const Entry& e, std::uint64_t extra) {
  le(out, 45, 2);
  le(out, 0x0800, 2);
  le(out, 0, 2);
  le(out, 0, 2);
  // The DOS date packs years since 1980, month and day: 0 * 512 + 1 * 32 + 1 = 0x21.
  le(out, 0x0021, 2);
  le(out, e.crc, 4);
  // All ones send the reader to the ZIP64 field. Small entries use it too, so header lengths
  // depend on the name alone.
  le(out, 0xFFFFFFFF, 4);
  le(out, 0xFFFFFFFF, 4);
  le(out, e.name.size(), 2);
  le(out, extra, 2);
}

// Call entry() for each file, then finish() once. The writer is held by reference and must outlive
// the archive.
class Archive {
 public:
  explicit Archive(const std::function<void(const std::string&)>& writer) : writer_(writer) {}

  void entry(std::string name, const std::string& data) {
    // The offset is taken before anything of this entry is written, so it marks the local header.
    Entry e{std::move(name), data.size(), offset_, crc_of(data)};
    std::string header;
    le(header, 0x04034B50, 4);
    // The extra field has 4 bytes of tag and length plus two 8-byte sizes, equal because the data
    // is stored; the central one adds an 8-byte offset, making 28.
    shared_fields(header, e, 20);
    header += e.name;
    le(header, 0x0001, 2);
    le(header, 16, 2);
    le(header, e.size, 8);
    le(header, e.size, 8);
    put(header);
    put(data);
    entries_.push_back(std::move(e));
  }

  void finish() {
    const std::uint64_t directory_start = offset_;
    for (const Entry& e : entries_) {
      std::string header;
      le(header, 0x02014B50, 4);
      le(header, 45, 2);  // made by
      shared_fields(header, e, 28);
      le(header, 0, 2);
      le(header, 0, 2);
      le(header, 0, 2);
      le(header, 0, 4);
      le(header, 0xFFFFFFFF, 4);
      header += e.name;
      le(header, 0x0001, 2);
      le(header, 24, 2);
      le(header, e.size, 8);
      le(header, e.size, 8);
      le(header, e.offset, 8);
      put(header);
    }
    // Must be computed before the next put(), which moves offset_ past the directory.
    const std::uint64_t directory_size = offset_ - directory_start;
    const std::uint64_t end_record = offset_;
    std::string record;
    le(record, 0x06064B50, 4);
    // The length leaves out the signature and this field: 56 - 12 = 44.
    le(record, 44, 8);
    le(record, 45, 2);
    le(record, 45, 2);
    le(record, 0, 4);
    le(record, 0, 4);
    le(record, entries_.size(), 8);
    le(record, entries_.size(), 8);
    le(record, directory_size, 8);
    le(record, directory_start, 8);
    put(record);
    std::string locator;
    le(locator, 0x07064B50, 4);
    le(locator, 0, 4);
    le(locator, end_record, 8);
    le(locator, 1, 4);
    put(locator);
    std::string end;
    le(end, 0x06054B50, 4);
    le(end, 0, 2);
    le(end, 0, 2);
    // Saturated counts, size and offset refer the reader to the ZIP64 record through the locator
    // before it.
    le(end, 0xFFFF, 2);
    le(end, 0xFFFF, 2);
    le(end, 0xFFFFFFFF, 4);
    le(end, 0xFFFFFFFF, 4);
    le(end, 0, 2);
    put(end);
  }

 private:
  void put(const std::string& piece) {
    // A throwing writer ends the stream here, before offset_ counts the piece.
    writer_(piece);
    offset_ += piece.size();
  }

  const std::function<void(const std::string&)>& writer_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

void image_zip_stream(const Json::Value& descriptor, const std::function<void(const std::string&)>& writer) {
  Archive archive(writer);
  Json::Value copy = descriptor;
  // The local path stays out of the archive, but the reads below need it and so use the original
  // descriptor.
  if (copy.isObject()) copy.removeMember("local_directory");
  archive.entry("image.json", cloud_canonical_json(copy));
  for (const Json::Value& object : member(descriptor, "objects")) {
    const std::string digest = text_of(member(object, "digest"));
    const Json::Value& size = member(object, "size");
    // Objects are read and verified one at a time, so a bad one throws before its header is
    // written, though earlier entries are already out.
    const std::string bytes = local_image_read_object(descriptor, digest, size.isUInt64() ? size.asUInt64() : 0);
    archive.entry("objects/" + digest.substr(0, 2) + "/" + digest, bytes);
  }
  archive.finish();
}

}  // namespace orvik
