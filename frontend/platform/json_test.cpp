#include "frontend/platform/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("orvik-json-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const orvik::Error& e) {
    return e.code;
  }
  return "";
}

TEST(Json, EncodeIsCompactSortedAndEscapesNonAscii) {
  Json::Value v = orvik::object({{"b", 1}, {"a", "\xc3\xa9"}, {"c", "\xf0\x9f\x98\x80"}});
  EXPECT_EQ(orvik::encode(v), R"({"a":"\u00e9","b":1,"c":"\ud83d\ude00"})");
  EXPECT_EQ(orvik::encode(orvik::object({{"k", 1}, {"k", 2}})), R"({"k":2})");
}

TEST(Json, DecodeIsStrict) {
  for (const char* bad : {R"({"a":1,"a":2})", "1 2", "1 // c", "{", "[1 2]"}) {
    try {
      orvik::decode(bad);
      ADD_FAILURE() << bad;
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
      EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: ", 0), 0u) << bad;
    }
  }
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_THROW(
      {
        try {
          orvik::decode(deep);
        } catch (const orvik::Error&) {
          ADD_FAILURE() << "deep nesting must not become an orvik::Error";
        }
      },
      std::exception);
}

TEST(Json, ReadJsonLimitsAndErrors) {
  fs::path dir = temp_dir();
  fs::path file = dir / "big.json";
  {
    std::ofstream out(file, std::ios::binary);
    std::string body(4 * 1024 * 1024 - 2, ' ');
    out << "\"" << body.substr(0, body.size()) << "\"";
  }
  ASSERT_EQ(fs::file_size(file), 4u * 1024 * 1024);
  EXPECT_TRUE(orvik::read_json(file).isString());
  { std::ofstream(file, std::ios::app) << " "; }
  EXPECT_EQ(code_of([&] { orvik::read_json(file); }), "INVALID_ARGUMENT");

  try {
    orvik::read_json(dir / "missing.json");
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "RESOURCE_MISSING");
    EXPECT_EQ(e.details["path"].asString(), (dir / "missing.json").string());
    EXPECT_EQ(e.details["windows_error"].asUInt(), 2u);
  }
  fs::remove_all(dir);
}

TEST(Json, SaveJsonRoundTripsWithOneLineFeedAndOwnerOnlyMode) {
  fs::path dir = temp_dir();
  fs::path file = dir / "sub" / "x.json";
  Json::Value v = orvik::object({{"n", 1}, {"s", "t"}});
  orvik::save_json(file, v);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"n\":1,\"s\":\"t\"}\n");
  EXPECT_EQ(orvik::read_json(file), v);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST(Envelope, SuccessAndFailureShapes) {
  Json::Value ok = orvik::success(orvik::object({{"x", 1}}), "request-1", "completed");
  EXPECT_EQ(ok["schema_version"], 1);
  EXPECT_TRUE(ok["ok"].asBool());
  EXPECT_TRUE(ok["error"].isNull());
  EXPECT_EQ(ok.size(), 7u);

  struct Case {
    const char* code;
    const char* state;
  } cases[] = {{"OUTCOME_UNKNOWN", "unknown"}, {"INVALID_ARGUMENT", "rejected"}};
  for (const auto& c : cases) {
    Json::Value f = orvik::failure(orvik::Error(c.code, "m"), "");
    EXPECT_FALSE(f["ok"].asBool());
    EXPECT_EQ(f["operation_state"].asString(), c.state);
    EXPECT_TRUE(f["data"].isNull());
    EXPECT_EQ(f["error"]["retry"].asString(), "explicit_only");
    EXPECT_TRUE(f["error"]["details"].isObject());
  }
  std::string ts = orvik::timestamp();
  EXPECT_EQ(ts.size(), 20u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
}

TEST(AtomicWrite, NoReplaceRefusesAndLeavesNoTemporary) {
  fs::path dir = temp_dir() / "aw";
  fs::create_directories(dir);
  orvik::atomic_write(dir / "t", "old", false, false, false);
  try {
    orvik::atomic_write(dir / "t", "new", false, false, false);
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "ALREADY_EXISTS");
    EXPECT_EQ(e.details["windows_error"].asUInt(), 183u);
  }
  std::ifstream in(dir / "t");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "old");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir.parent_path());
}

}  // namespace
