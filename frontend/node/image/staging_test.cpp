// The receipt's checks of staged bytes on an object of many chunks, which
// are hashed several at a time: one changed byte in any confirmed chunk of
// the part, or anywhere in a published object, is refused and leaves every
// file as it was; a changed byte in a range not yet confirmed is not judged
// and the chunk's own write replaces it.
#include <fcntl.h>
#include <unistd.h>

#include "frontend/node/image/testing/image_fixture.h"

namespace {

using namespace orvik_image_test;

constexpr std::uint64_t kChunk = orvik::kNodeImageChunkBytes;
const char* const kHistory = "NODE_IMAGE_HISTORY_INVALID: Preserve the original image transfer files and journal";

// Inverts some bits of the byte at `offset` of `file`, in place (the file
// stays the same file).
void flip(const fs::path& file, std::uint64_t offset) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

class NodeImageStaging : public NodeImageHome {};

TEST_F(NodeImageStaging, EveryConfirmedChunkOfALargeObjectIsChecked) {
  const Package package({orvik::kNodeImageObjectLimit});
  orvik::node_image_task_accept(access, body("run-1", package.source()));
  chunk("run-1", "descriptor", package.descriptor, 0);
  const std::string& o = package.objects[0];
  const std::string sha = orvik::digest(o);
  ASSERT_EQ(orvik::node_image_chunk_count(o.size()), 32u);
  for (std::uint64_t i = 0; i < 20; ++i) chunk("run-1", "object", o, i);
  const fs::path dir = orvik::node_image_staging_path(access, "run-1");
  const fs::path part = dir / ".transfer" / sha.substr(0, 2) / ("object-" + sha + ".part");
  const auto query = [&] { return orvik::node_image_object_query(access, "run-1", "object", sha, o.size()); };
  // The first and last byte of the confirmed ranges, and bytes between.
  for (const std::uint64_t offset : {std::uint64_t{0}, 7 * kChunk + 5, 13 * kChunk, 20 * kChunk - 1}) {
    SCOPED_TRACE(offset);
    flip(part, offset);
    const auto files = snapshot(root);
    EXPECT_EQ(failure([&] { chunk("run-1", "object", o, 20); }), kHistory);
    EXPECT_EQ(failure([&] { query(); }), kHistory);
    EXPECT_EQ(snapshot(root), files);
    flip(part, offset);
  }
  flip(part, 25 * kChunk + 3);
  EXPECT_EQ(query()["received_bytes"].asUInt64(), 20 * kChunk);
  for (std::uint64_t i = 20; i < 32; ++i) chunk("run-1", "object", o, i);
  const fs::path published = dir / "objects" / sha.substr(0, 2) / sha;
  EXPECT_EQ(slurp(published), o);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(query()["state"], "verified");
  // A published object with one byte changed.
  flip(published, 31 * kChunk + 100);
  const auto files = snapshot(root);
  EXPECT_EQ(failure([&] { query(); }), kHistory);
  EXPECT_EQ(failure([&] { chunk("run-1", "object", o, 4); }), kHistory);
  EXPECT_EQ(snapshot(root), files);
}

// The verified descriptor changed on disk at its size: every later object
// chunk is refused as history and no file changes.
TEST_F(NodeImageStaging, AChangedVerifiedDescriptorRefusesItsObjects) {
  const Package package({5000});
  orvik::node_image_task_accept(access, body("run-1", package.source()));
  chunk("run-1", "descriptor", package.descriptor, 0);
  const fs::path descriptor = orvik::node_image_staging_path(access, "run-1") / "image.json";
  ASSERT_EQ(slurp(descriptor), package.descriptor);
  // The same members in another order: well-formed, of the same size and value.
  const std::string& text = package.descriptor;
  const std::string last = ",\"state\":\"complete\"}";
  ASSERT_EQ(text.substr(text.size() - last.size()), last);
  const std::string changed = "{\"state\":\"complete\"," + text.substr(1, text.size() - 1 - last.size()) + "}";
  ASSERT_EQ(changed.size(), text.size());
  ASSERT_EQ(orvik::decode(changed), orvik::decode(text));
  spill(descriptor, changed);
  const auto files = snapshot(root);
  EXPECT_EQ(failure([&] { chunk("run-1", "object", package.objects[0], 0); }), kHistory);
  EXPECT_EQ(snapshot(root), files);
}

}  // namespace
