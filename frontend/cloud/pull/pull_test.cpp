// The pull against the loopback cloud server, driven through the built
// executable as users drive it.
#include <gtest/gtest.h>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/testing/pull_fixture.h"

namespace fs = std::filesystem;
using orvik_pull_test::PullTest;
using orvik_pull_test::random_bytes;
using orvik_pull_test::slurp;
using orvik_test::run_tool;

namespace {

constexpr std::uint64_t kMiB = 1048576;

// Every object file under cloud/objects, by name.
std::vector<fs::path> object_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "cloud" / "objects")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

}  // namespace

TEST_F(PullTest, PullPublishesAVerifiedCacheThatRebuildsTheSource) {
  sign_in();
  const std::string content = random_bytes(9 * kMiB + 12345, 1);
  const Json::Value facts = seed_version("lab", "v1", content, {"latest"});
  const auto run = pull("cloud://lab:v1", "pull-1");
  ASSERT_EQ(run.status, 0) << run.out;
  const Json::Value& data = run.envelope["data"];
  EXPECT_EQ(data["reference"], "cloud://lab:v1");
  EXPECT_EQ(data["resolved_reference"], "cloud://lab:v1");
  EXPECT_EQ(data["cache"]["object_count"], facts["object_count"]);
  EXPECT_EQ(data["cache"]["stored_bytes"], facts["stored_bytes"]);
  EXPECT_FALSE(data["cache"]["replayed"].asBool());

  // Every object is named by its sha256sum, and cache.json lists them all.
  const auto files = object_files(root);
  ASSERT_EQ(files.size(), facts["object_count"].asUInt64());
  std::vector<std::string> argv = {"sha256sum"};
  for (const auto& f : files) argv.push_back(f.string());
  const auto sums = run_tool(argv);
  ASSERT_EQ(sums.status, 0);
  std::istringstream lines(sums.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(fs::path(line.substr(66)).filename().string(), line.substr(0, 64)) << line;
  }
  const Json::Value record =
      orvik::decode(slurp(root / "cloud" / "cache" / data["cache"]["cache_id"].asString() / "cache.json"));
  ASSERT_EQ(record["objects"].size(), files.size());
  for (const Json::Value& o : record["objects"]) {
    EXPECT_TRUE(fs::exists(root / "cloud" / "objects" / o["digest"].asString().substr(0, 2) / o["digest"].asString()));
  }

  // The package kit rebuilds the asset from the cache, equal to the source.
  const fs::path manifest = base / "manifest.json";
  orvik_cloud_test::spit(manifest, orvik::encode(facts["manifest"]));
  const auto rebuilt = orvik_test::run_kit({"reassemble", "--manifest", manifest.string(), "--objects",
                                            (root / "cloud" / "objects").string(), "--out", (base / "out").string()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(run_tool({"cmp", (base / "out" / "disk0").string(), facts["source"].asString()}).status, 0);

  // "latest" publishes the same cache under the label it stood for; a new
  // request id replays the cache and downloads nothing.
  reset_log();
  const auto latest = pull("cloud://lab:latest", "pull-2");
  ASSERT_EQ(latest.status, 0) << latest.out;
  EXPECT_EQ(latest.envelope["data"]["resolved_reference"], "cloud://lab:v1");
  EXPECT_EQ(latest.envelope["data"]["cache"]["selector"], "v1");
  EXPECT_TRUE(latest.envelope["data"]["cache"]["replayed"].asBool());
  EXPECT_EQ(latest.envelope["data"]["cache"]["cache_id"], data["cache"]["cache_id"]);
  EXPECT_EQ(ranges().size(), 0u);
  EXPECT_EQ(log("/api/v1/versions/").size(), 0u);
}
