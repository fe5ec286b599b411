// The firmware command as a user runs it: a cache made on disk, listed,
// previewed and removed through the built executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/ids.h"

namespace {

using orvik_test::one_envelope;

// Gives the test home_, under which the cache is made, and run, which starts the program.
class FirmwareCli : public orvik_test::CliProcess {};

TEST_F(FirmwareCli, ListPlanAndCleanupOfAMadeCache) {
  // Listing must succeed before the cache directory is made; the assertion stops the test here,
  // since the later steps build on a working list command.
  ASSERT_TRUE(one_envelope(run({"firmware", "list", "--json"}).out)["ok"].asBool());
  const std::string manifest = R"([{"name":"bios.bin"},{"name":"vars.fd"}])";
  // The cache directory is named by the digest of its manifest text, so the manifest written below
  // must be this string byte for byte.
  const std::string id = orvik::digest(manifest);
  const std::filesystem::path dir = home_ / "local" / "orvik" / "data" / "resources" / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "manifest.json", std::ios::binary) << manifest;
  std::ofstream(dir / "bios.bin", std::ios::binary) << "0123456789";

  Json::Value list = one_envelope(run({"firmware", "list", "--json"}).out);
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["bundle"].asString(), id);
  // The manifest names vars.fd but no such file is written, so the size is the 10 bytes of
  // bios.bin plus the 40 of the manifest, 50 in all.
  EXPECT_EQ(list["data"][0]["bytes"].asUInt64(), 10u + manifest.size());
  EXPECT_EQ(list["data"][0]["path"].asString(), dir.string());

  Json::Value plan = one_envelope(run({"firmware", "cleanup", "--bundle", id, "--plan", "--json"}).out);
  EXPECT_TRUE(plan["data"]["can_remove"].asBool());
  // A plan only reports; the file must still be there for the real cleanup that follows.
  EXPECT_TRUE(std::filesystem::exists(dir / "bios.bin"));

  Json::Value done = one_envelope(run({"firmware", "cleanup", "--bundle", id, "--json"}).out);
  EXPECT_TRUE(done["ok"].asBool());
  EXPECT_TRUE(done["data"]["removed"].asBool());
  EXPECT_FALSE(std::filesystem::exists(dir));

  Json::Value bad = one_envelope(run({"firmware", "cleanup", "--bundle", "nope", "--json"}).out);
  EXPECT_EQ(bad["error"]["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(bad["error"]["message"].asString(), "A firmware bundle SHA256 is required");
}

}  // namespace
