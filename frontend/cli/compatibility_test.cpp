// The evidence catalog: selections, the worked dos query and the command
// line's refusals, through the built executable where the router is involved.
#include "frontend/cli/compatibility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"

namespace orvik {
namespace {

std::vector<std::string> ids(const Json::Value& result) {
  std::vector<std::string> out;
  for (const Json::Value& r : result["records"]) out.push_back(r["id"].asString());
  return out;
}

// The dos preset made to match the tested MS-DOS configuration.
Json::Value tested_dos() {
  Json::Value config = preset("dos");
  config["serial"] = true;
  config["boot_order"] = "c";
  config["name"] = "Any name";
  config["media"]["disk0"] = object({{"path", "/somewhere/disk.qcow2"}, {"format", "qcow2"}, {"readonly", false}});
  return config;
}

TEST(Compatibility, CatalogSelections) {
  const Json::Value all = compatibility_command("list", "", "", "", "", Json::Value());
  ASSERT_EQ(all["records"].size(), 21u);
  std::set<std::string> unique;
  for (const Json::Value& r : all["records"]) {
    unique.insert(r["id"].asString());
    EXPECT_TRUE(std::regex_match(r["media_sha256"].asString(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(r["binary_sha256"].empty(), r["status"].asString() == "known_failure");
    EXPECT_EQ(r["hardware"]["devices"].isObject(), true);
  }
  EXPECT_EQ(unique.size(), 21u);
  EXPECT_EQ(all["records"][9].isMember("configuration_source"), true);
  EXPECT_EQ(all["records"][8].isMember("configuration_source"), false);
  EXPECT_EQ(all["status"].asString(), "evidence_catalog");
  EXPECT_FALSE(all["current_build_verified"].asBool());
  EXPECT_EQ(all.size(), 11u);

  struct Case {
    const char* guest;
    const char* platform;
    std::size_t count;
  };
  for (const Case& c : {Case{"", "windows-x64", 13}, Case{"", "linux-x64", 5}, Case{"", "linux-arm64", 2},
                        Case{"", "macos-x64", 0}, Case{"", "macos-arm64", 1}, Case{"windows-95-retail", "", 3},
                        Case{"alpine-3236-arm64", "", 3}}) {
    SCOPED_TRACE(std::string(c.guest) + "/" + c.platform);
    EXPECT_EQ(compatibility_command("list", "", c.guest, c.platform, "", Json::Value())["records"].size(), c.count);
  }
  EXPECT_EQ(ids(compatibility_command("list", "", "windows-95-retail", "", "", Json::Value())),
            (std::vector<std::string>{"windows-95-retail-windows11-20260923", "win95-config-known-failure-20260923",
                                      "win95-486-config-known-failure-20260923"}));
}

TEST(Compatibility, TheTestedDosConfigurationMatchesItsRecord) {
  const Json::Value found = compatibility_command("query", "", "dos-622", "windows-x64", "Windows 11", tested_dos());
  EXPECT_EQ(found["status"].asString(), "historical_evidence_found");
  ASSERT_EQ(found["matching_record_ids"].size(), 1u);
  EXPECT_EQ(found["matching_record_ids"][0].asString(), "dos-622-windows11-20260923");
  EXPECT_TRUE(found["records"][0]["configuration_matches"].asBool());
  EXPECT_TRUE(found["missing_conditions"].empty());

  const Json::Value no_version = compatibility_command("query", "", "dos-622", "windows-x64", "", tested_dos());
  EXPECT_EQ(no_version["status"].asString(), "unverified");
  EXPECT_TRUE(no_version["records"][0]["configuration_matches"].asBool());
  EXPECT_FALSE(no_version["records"][0]["host_version_matches"].asBool());
  EXPECT_EQ(no_version["missing_conditions"][0].asString(), "host_version");

  // One value off, a number of another type, an extra device member, a
  // device without an id (ignored) and a later device replacing an earlier one.
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> change;
    bool matches;
  };
  const Case cases[] = {
      {"memory", [](Json::Value& c) { c["memory_mib"] = 64; }, false},
      {"memory as real", [](Json::Value& c) { c["memory_mib"] = 32.0; }, false},
      {"memory as text", [](Json::Value& c) { c["memory_mib"] = "32"; }, false},
      {"extra device member", [](Json::Value& c) { c["devices"][0]["label"] = "x"; }, false},
      {"timing written out", [](Json::Value& c) { c["cpu_timing"] = "standard"; }, true},
      {"device without id", [](Json::Value& c) { c["devices"].append(object({{"kind", "disk"}})); }, true},
      {"repeated device", [](Json::Value& c) { c["devices"].append(c["devices"][0]); }, true},
      {"media readonly", [](Json::Value& c) { c["media"]["disk0"]["readonly"] = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value config = tested_dos();
    c.change(config);
    const Json::Value r = compatibility_command("query", "", "dos-622", "windows-x64", "Windows 11", config);
    EXPECT_EQ(r["records"][0]["configuration_matches"].asBool(), c.matches);
    EXPECT_EQ(r["status"].asString(), c.matches ? "historical_evidence_found" : "unverified");
  }
}

TEST(Compatibility, RefusalsAndShow) {
  const Json::Value record = compatibility_command("show", "dos-622-windows11-20260923", "", "freebsd-x64", "", {});
  EXPECT_EQ(record["id"].asString(), "dos-622-windows11-20260923");
  EXPECT_FALSE(record.isMember("configuration_matches"));
  struct Case {
    const char* action;
    const char* platform;
    Json::Value config;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"show", "", Json::Value(), "NOT_FOUND", "Unknown compatibility evidence record"},
      {"list", "freebsd-x64", Json::Value(), "INVALID_ARGUMENT", "Unknown host platform"},
      {"query", "freebsd-x64", tested_dos(), "INVALID_ARGUMENT", "Unknown host platform"},
      {"query", "", Json::Value(Json::arrayValue), "INVALID_ARGUMENT",
       "Compatibility query requires --guest ID and --file CONFIG"},
      {"frob", "", Json::Value(), "INVALID_ARGUMENT",
       "Use compatibility list, show <id>, or query --guest ID --file CONFIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    try {
      compatibility_command(c.action, "nope", "dos-622", c.platform, "", c.config);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Compatibility, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> counted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { counted += compatibility_command("list", "", "", "", "", {})["records"].size(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counted.load(), 8 * 21);
}

class CompatibilityCli : public orvik_test::CliProcess {};

TEST_F(CompatibilityCli, CommandLine) {
  using orvik_test::one_envelope;
  EXPECT_EQ(one_envelope(run({"compatibility", "list", "--json"}).out)["data"]["records"].size(), 13u);
  EXPECT_EQ(one_envelope(run({"compatibility", "list", "--host-platform", "", "--json"}).out)["data"]["records"].size(),
            21u);
  const std::filesystem::path file = home_ / "dos.json";
  std::ofstream(file) << tested_dos().toStyledString();
  Json::Value found = one_envelope(run({"compatibility", "query", "--guest", "dos-622", "--file", file.string(),
                                        "--host-version", "Windows 11", "--json"})
                                       .out);
  EXPECT_EQ(found["data"]["status"].asString(), "historical_evidence_found");
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  const Case cases[] = {
      {{"compatibility"}, "Missing command argument; use --help"},
      {{"compatibility", "show"}, "Invalid compatibility command arguments"},
      {{"compatibility", "show", "a", "b"}, "Invalid compatibility command arguments"},
      {{"compatibility", "list", "extra"}, "Invalid compatibility command arguments"},
      {{"compatibility", "query", "--guest", "dos-622"}, "Compatibility query requires --file CONFIG"},
      {{"compatibility", "query", "--file", file.string()}, "Compatibility query requires --guest ID and --file CONFIG"},
      {{"compatibility", "list", "--host-platform", "freebsd-x64"}, "Unknown host platform"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("--json");
    Json::Value env = one_envelope(run(words).out);
    EXPECT_FALSE(env["ok"].asBool());
    EXPECT_EQ(env["error"]["message"].asString(), c.message) << words[1];
  }
}

}  // namespace
}  // namespace orvik
