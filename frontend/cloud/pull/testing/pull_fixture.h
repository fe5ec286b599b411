// The pull tests' peers: a data root, the loopback cloud server with
// seeded versions (the package kit cuts the files), and the built
// executable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik_pull_test {

using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;

// Bytes of a seeded generator (never all zero).
inline std::string random_bytes(std::uint64_t size, std::uint32_t seed) {
  // The standard fixes the output of mt19937_64, so the same size and seed give the same bytes on
  // each run and a test can rebuild the content it expects.
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // One generator word fills eight bytes, lowest byte first, and the test i + j < size cuts the
  // last word short: with size 10 the second word supplies bytes 8 and 9. Size 0 draws no word.
  for (std::uint64_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::uint64_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

// {name: value} for a name made at run time.
inline Json::Value member(const std::string& name, const Json::Value& value) {
  Json::Value v(Json::objectValue);
  v[name] = value;
  return v;
}

// Adds a store under the inherited base directory to the cloud test. A test seeds versions through
// control(), then pulls them with the executable, by pull() or cli(), or in process on `store`;
// both ways work on the same root.
class PullTest : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    root = base / "root";
    store = std::make_unique<orvik::Store>(root, true);
  }
  void TearDown() override {
    // The store goes before the parent is torn down, so no live Store remains while the parent
    // cleans up.
    store.reset();
    CloudTest::TearDown();
  }

  // Seeds a version whose disk0 asset holds `content`; answers its facts.
  Json::Value seed_version(const std::string& repository, const std::string& label, const std::string& content,
                           const std::vector<std::string>& aliases = {}, const std::string& name_space = "private",
                           const std::string& guest_arch = "x86_64") {
    // The file name is built from repository and label alone, so seeding the same pair again, even
    // in another namespace, uses the same source path.
    const std::filesystem::path file = base / "sources" / (repository + "-" + label + ".img");
    spit(file, content);
    Json::Value alias_list(Json::arrayValue);
    for (const auto& a : aliases) alias_list.append(a);
    Json::Value recipe = orvik::object(
        {{"guest_arch", guest_arch},
         {"assets", orvik::array({orvik::object(
                        {{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", file.string()}})})}});
    Json::Value body = orvik::object({{"namespace", name_space},
                                      {"repository", repository},
                                      {"label", label},
                                      {"aliases", alias_list},
                                      {"recipe", recipe},
                                      {"key", ORVIK_OFFICIAL_TEST_KEY}});
    Json::Value facts = control("POST", "/test/version", body);
    facts["source"] = file.string();
    return facts;
  }
  // A second sign-in, approved by `user`: another user's is another account.
  Json::Value sign_in_again(const std::string& user = "second-user") {
    // The first login returns without waiting, its user_code is approved as `user`, and the second
    // login picks that attempt up: its resume value must equal the request ID of the first.
    orvik::cloud_logout_command("signout-1", 30000);
    const Json::Value pending = orvik::cloud_login_command(orvik::object({{"no_wait", true}}), "signin-3");
    control("POST", "/test/approve", orvik::object({{"user_code", pending["data"]["user_code"]}, {"user", user}}));
    return orvik::cloud_login_command(orvik::object({{"wait", true}, {"resume", "signin-3"}}), "signin-4");
  }
  Json::Value trust(Json::Value fields = Json::Value(Json::objectValue)) {
    // The default applies when the member is absent, so a test can pass a key of its own, even a
    // null one.
    if (!fields.isMember("key")) fields["key"] = ORVIK_OFFICIAL_TEST_KEY;
    return control("POST", "/test/trust", fields);
  }
  Json::Value controls(const Json::Value& value) { return control("POST", "/test/pull_controls", value); }

  orvik_cloud_test::ProgramRun pull(const std::string& reference, const std::string& request_id,
                                    std::vector<std::string> extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"cloud", "pull", reference, "--root", root.string(), "--request-id", request_id};
    args.insert(args.end(), extra.begin(), extra.end());
    return orvik(args, false, env);
  }
  orvik_cloud_test::ProgramRun cli(std::vector<std::string> args) {
    // The root is appended after the caller's arguments, so these must not end in an option that
    // still waits for its value.
    args.push_back("--root");
    args.push_back(root.string());
    return orvik(args);
  }
  static std::string code_of(const orvik_cloud_test::ProgramRun& run) {
    // A run without an error gives a single space, because missing members read as null and a null
    // reads as an empty string.
    return run.envelope["error"]["code"].asString() + " " + run.envelope["error"]["message"].asString();
  }
  // Storage requests of the log (object bytes), optionally of one digest.
  Json::Value ranges(const std::string& digest = "") { return log("/storage/" + digest); }

  std::filesystem::path root;
  std::unique_ptr<orvik::Store> store;
};

}  // namespace orvik_pull_test
