// The header test of a qcow2 medium that a package would include.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"

namespace orvik::push {
namespace {

// Reads at most the first 104 bytes of a disk file and accepts only a self-contained, unencrypted
// image, returning its virtual size in bytes. The helper joins bytes most significant first, so 00
// 01 00 00 gives 65536. Checks go from the magic to the geometry, then to whatever would tie the
// disk to other data, and a failed check throws.
std::uint64_t be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t qcow2_logical_size(const std::filesystem::path& file, std::uint64_t file_bytes) {
  std::array<unsigned char, 104> h {};
  std::size_t n = 0;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (n < h.size()) {
      const ssize_t got = ::read(fd, h.data() + n, h.size() - n);
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
  // A failed open or read leaves n short and ends here too.
  if (n < 72 || h[0] != 0x51 || h[1] != 0x46 || h[2] != 0x49 || h[3] != 0xFB) {
    throw Error("INVALID_ARGUMENT", "Cloud capture found an invalid qcow2 header");
  }
  const std::uint64_t version = be(&h[4], 4);
  const std::uint64_t cluster_bits = be(&h[20], 4);
  const std::uint64_t size = be(&h[24], 8);
  // Clusters span 512 bytes to 2 MiB, and the disk at most 16 TiB.
  if ((version != 2 && version != 3) || cluster_bits < 9 || cluster_bits > 21 || size == 0 ||
      size > (std::uint64_t(1) << 44)) {
    throw Error("CAPTURE_TOO_LARGE", "Cloud capture qcow2 logical size is invalid");
  }
  if (be(&h[8], 8) != 0 || be(&h[16], 4) != 0) {
    throw Error("QCOW2_EXTERNAL_DEPENDENCY", "Cloud capture rejects qcow2 backing files; flatten the disk first");
  }
  if (be(&h[32], 4) != 0) throw Error("QCOW2_UNSUPPORTED_FEATURE", "Cloud capture rejects encrypted qcow2 disks");
  if (version == 3) {
    // Bytes 72 to 103 exist only in version 3; unread ones would pass as zeros.
    if (n < 104) throw Error("INVALID_ARGUMENT", "Cloud capture found a truncated qcow2 v3 header");
    const std::uint64_t header_length = be(&h[100], 4);
    if (header_length < 104 || header_length > file_bytes) {
      throw Error("INVALID_ARGUMENT", "Cloud capture found an invalid qcow2 header length");
    }
    if (be(&h[72], 8) != 0) {
      throw Error("QCOW2_UNSUPPORTED_FEATURE",
                  "Cloud capture rejects qcow2 disks with incompatible or external features");
    }
  }
  return size;
}

}  // namespace orvik::push
