// The package kit as later tests use it: a package of real files is
// validated here and rebuilt byte for byte by the kit; its qcow2 headers; and
// the validators and verifiers used from eight threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "frontend/image/canonical_json.h"
#include "frontend/image/network_section.h"
#include "frontend/image/official.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/testing/official_fixture.h"
#include "frontend/platform/error.h"

namespace {

using orvik_test::read_bytes;
using orvik_test::run_kit;

// The kit cuts both files into objects and index pages, the validators accept the manifest and the
// pages, and the kit then rebuilds the files from the stored objects. Each referenced object is
// also read and hashed here, so kit and validators must agree on digests and lengths.
TEST(PackageKit, PackagesOfRealFilesRoundTrip) {
  orvik_test::TempDir dir;
  // A disk with content, a hole and a short tail; a small CD image.
  std::string disk(3 * 8388608 + 5000, '\0');
  // The fixed seed gives the same disk bytes, and so the same digests, on each run.
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < 8388608; ++i) disk[i] = static_cast<char>(rng());
  // Starting at 16777216 leaves bytes 8388608 to 16777215 zero, which is the hole. The loop fills
  // the third full range and the 5000-byte tail.
  for (std::size_t i = 2 * 8388608; i < disk.size(); ++i) disk[i] = static_cast<char>(rng());
  orvik_test::write_bytes(dir.path() / "disk.raw", disk);
  orvik_test::write_bytes(dir.path() / "cd.iso", "CD001 image");
  const std::string objects = (dir.path() / "objects").string();
  // The mutation attaches cd0 to the machine's second device. Without it validation would stop
  // with "Package contains an unreferenced asset".
  const std::string recipe = "{\"assets\":[{\"id\":\"disk0\",\"kind\":\"disk\",\"file\":\"" + (dir.path() / "disk.raw").string() +
                           "\",\"objects\":\"" + objects + "\"},{\"id\":\"cd0\",\"kind\":\"cdrom\",\"file\":\"" +
                           (dir.path() / "cd.iso").string() + "\",\"objects\":\"" + objects +
                           "\"}],\"mutations\":[{\"path\":[\"machine\",\"devices\",1,\"asset_id\"],\"value\":\"cd0\"}]}";
  const auto made = run_kit({"manifest"}, recipe);
  ASSERT_EQ(made.status, 0) << made.err;
  const Json::Value result = orvik::decode(made.out);
  const orvik::CloudManifest manifest = orvik::cloud_validate_manifest(result["manifest"], result["sha256"].asString());
  ASSERT_EQ(manifest.index_references.size(), 2u);
  std::size_t content_objects = 0;
  for (const orvik::CloudIndexReference& reference : manifest.index_references) {
    // An object is filed under the first two characters of its digest, then under the whole
    // digest.
    const std::string stored = read_bytes(std::filesystem::path(objects) / reference.sha256.substr(0, 2) / reference.sha256);
    const orvik::CloudIndexPage page = orvik::cloud_validate_index(orvik::decode(stored), reference);
    // The stored page must already be canonical: decoding it and writing it out again has to give
    // the same bytes.
    EXPECT_EQ(page.canonical_text, stored);
    for (const orvik::CloudObjectReference& object : page.objects) {
      const std::string bytes = read_bytes(std::filesystem::path(objects) / object.sha256.substr(0, 2) / object.sha256);
      EXPECT_EQ(bytes.size(), object.length);
      EXPECT_EQ(orvik::digest(bytes), object.sha256);
      ++content_objects;
    }
  }
  EXPECT_EQ(content_objects, 4u);  // three disk ranges with content (one is a hole), the CD
  orvik_test::write_bytes(dir.path() / "manifest.json", orvik::encode(result["manifest"]));
  const auto rebuilt = run_kit({"reassemble", "--manifest", (dir.path() / "manifest.json").string(), "--objects", objects,
                                "--out", (dir.path() / "out").string()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 25 MB each.
  EXPECT_TRUE(read_bytes(dir.path() / "out" / "disk0") == disk);
  EXPECT_EQ(read_bytes(dir.path() / "out" / "cd0"), "CD001 image");
}

// Reads size bytes at offset at, most significant byte first: 00 01 00 00 gives 65536. The cast
// matters where char is signed, because a byte such as 0xfb would otherwise extend its sign over
// the higher bits. The range must lie inside bytes, and size may be at most 8.
std::uint64_t be(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(PackageKit, Qcow2Headers) {
  orvik_test::TempDir dir;
  const std::string path = (dir.path() / "disk.qcow2").string();
  const auto r = run_kit({"qcow2", path, "--size", "1073741824", "--backing", "base.qcow2", "--incompatible", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = read_bytes(path);
  EXPECT_EQ(image.substr(0, 4), "QFI\xfb");
  EXPECT_EQ(be(image, 4, 4), 3u);                 // version
  EXPECT_EQ(be(image, 20, 4), 16u);               // cluster bits
  EXPECT_EQ(be(image, 24, 8), 1073741824u);       // size
  EXPECT_EQ(be(image, 72, 8), 2u);                // incompatible features
  EXPECT_EQ(be(image, 100, 4), 104u);             // header length
  // The header holds the backing name as an offset at 8 and a length at 16, so the name is cut out
  // by length and not up to a terminator.
  const std::uint64_t backing = be(image, 8, 8);
  EXPECT_EQ(image.substr(backing, be(image, 16, 4)), "base.qcow2");
  // Follows two links: the header points to the refcount table, whose first entry points to a
  // refcount block. The first 16-bit count there belongs to cluster 0, which holds the header, and
  // must be 1.
  const std::uint64_t refcount_table = be(image, 48, 8);
  const std::uint64_t refcount_block = be(image, refcount_table, 8);
  EXPECT_EQ(be(image, refcount_block, 2), 1u);
  // 16 cluster bits make clusters of 65536 bytes, and the file must end on a cluster boundary.
  EXPECT_EQ(image.size() % 65536, 0u);
  EXPECT_EQ(orvik::decode(r.out)["file_bytes"].asUInt64(), image.size());
}

// Validation and verification share only immutable data: eight threads at
// once get the results one thread gets.
TEST(PackageKit, ValidatorsAndVerifiersRunOnEightThreads) {
  orvik_test::OfficialKeys keys;
  const auto made = run_kit({"manifest"}, R"({"capabilities":["network-intent-v2","nocloud-v1"]})");
  const Json::Value result = orvik::decode(made.out);
  const Json::Value manifest = result["manifest"];
  const std::string sha256 = result["sha256"].asString();
  const Json::Value snapshot = keys.sign("trust", orvik::decode(R"({"schema_version":1,"app_id":"app_orvik","revision":2,
      "issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z",
      "revoked_publication_ids":[],"revoked_key_ids":[]})"));
  const auto list = keys.list();
  // The single-threaded result is taken before any thread starts and is only read afterwards.
  const orvik::CloudManifest expected = orvik::cloud_validate_manifest(manifest, sha256);
  // Threads only count failures here; the one assertion on the total runs after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        try {
          const orvik::CloudManifest record = orvik::cloud_validate_manifest(manifest, sha256);
          if (record.canonical_text != expected.canonical_text) ++failures;
          // 1767225700 is 100 seconds after issued_at, well inside the one-day span. The result is
          // dropped, so only a throw counts as a failure.
          orvik::cloud_verify_official_trust_snapshot(snapshot, list, 1767225700, true);
          orvik::cloud_network_mapping_preview(manifest, Json::Value(), Json::Value(Json::arrayValue));
          // The digest is well formed but wrong, so the refusal has to come from the comparison.
          // Returning normally and throwing another message both count as failures.
          try {
            orvik::cloud_validate_manifest(manifest, std::string(64, '0'));
            ++failures;
          } catch (const orvik::Error& e) {
            if (std::string(e.what()) != "Manifest SHA-256 does not match the resolved version") ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // The lambdas hold references to locals of the test, so every thread must be joined before these
  // go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
