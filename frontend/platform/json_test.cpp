/*
 * Checks JSON encoding, strict decoding, size counting, file reading and saving, the reply
 * envelopes, atomic writes and UTF-8 validation against fixed inputs and expected results.
 * Expected refusals are checked by catching orvik::Error and comparing its code, and in places its
 * message or details. The tests that touch files share one folder per process and remove it at
 * their end, so within a process they must run one after another.
 */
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
  // The process id keeps test processes running at the same time apart. Two calls in one process
  // give the same folder, and an existing folder is accepted.
  fs::path dir = fs::temp_directory_path() / ("orvik-json-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Turns a thrown orvik::Error into its code so that a test can compare it in one line. An
// exception of another type passes through and fails the test.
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
  // A name given twice to object() keeps the later value, unlike decode, which refuses a repeated
  // name.
  EXPECT_EQ(orvik::encode(orvik::object({{"k", 1}, {"k", 2}})), R"({"k":2})");
}

TEST(Json, DecodeIsStrict) {
  // In order: a repeated name, a second value after the first, a comment, an unclosed object and a
  // missing comma.
  for (const char* bad : {R"({"a":1,"a":2})", "1 2", "1 // c", "{", "[1 2]"}) {
    try {
      orvik::decode(bad);
      ADD_FAILURE() << bad;
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << bad;
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: ", 0), 0u) << bad;
    }
  }
  // Nesting beyond the reader's limit is malformed input like the rest, never
  // an internal failure.
  std::string deep(1000, '[');
  // The brackets balance, so depth is the only thing wrong with this text.
  deep += std::string(1000, ']');
  try {
    orvik::decode(deep);
    ADD_FAILURE() << "deep nesting was taken";
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_STREQ(e.what(), "Invalid JSON: nested deeper than 128 levels");
  }
}

// Long string values without escapes are read outside the reader: every
// document reads as its twin does, the same document with the first
// letter of each long literal escaped, which the reader reads alone.
TEST(Json, LongLiteralsReadAsTheReaderReadsThem) {
  const std::string a(5000, 'A');
  // The leading B gives the second loop below a letter to find and escape, as the run of b would
  // not match its search.
  const std::string b = "B" + std::string(70000, 'b') + "+/=";
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"a member", "{\"data\":\"" + a + "\",\"n\":1}"},
      {"several, nested", "[\"" + a + "\", \"" + b + "\",{\"x\":[\"" + a + "\"]}]"},
      {"alone", "\"" + b + "\""},
      {"a member name", "{\"" + a + "\" :1}"},
      {"one of the markers' own", "{\"m\":\"\\u0001\\u00020\\u0003\",\"d\":\"" + a + "\"}"},
      {"after escaped quotes", "[\"\\\\\",\"\\\"\", \"" + a + "\"]"},
      {"with an escaped quote inside", "[\"" + a + "\\\"" + a + "\"]"},
      {"with a byte past ASCII", "[\"" + a + "\xc3\xa9\"]"},
  };
  for (const Case& c : cases) {
    std::string twin = c.text;
    // Escaping the first A lengthens the literal by five characters, so at + 5000 lands where only
    // five A's of it remain. That is too few for the 64 searched for, and the next match is
    // therefore the next literal.
    for (std::size_t at = twin.find(std::string(64, 'A')); at != std::string::npos;
         at = twin.find(std::string(64, 'A'), at + 5000)) {
      // The nearest quote before the run is the one that opens the literal, or the escaped quote
      // inside it in the case that has one. Either way the next character is the A to replace.
      const std::size_t start = twin.rfind('"', at) + 1;
      twin.replace(start, 1, std::string("\\u00") + (twin[start] == 'A' ? "41" : "42"));
    }
    // Once replaced, the quote is followed by a backslash, so going on from at + 1 cannot match
    // the same literal again.
    for (std::size_t at = twin.find("\"B"); at != std::string::npos; at = twin.find("\"B", at + 1)) {
      twin.replace(at + 1, 1, "\\u0042");
    }
    EXPECT_EQ(orvik::decode(c.text), orvik::decode(twin)) << c.why;
  }
  // Names stay the reader's: a long one twice is refused; so is a text the
  // reader refuses, whatever its long literals.
  for (const std::string& bad : {"{\"" + a + "\":1,\"" + a + "\":2}", "{\"d\":\"" + a + "\"", "[\"" + a + "\"] x",
                                 "[\"" + a + "\" \"x\"]"}) {
    // Only the first 20 characters go into a failure message, as the texts hold thousands.
    EXPECT_THROW(orvik::decode(bad), orvik::Error) << bad.substr(0, 20);
  }
}

TEST(Json, EncodedSizeIsTheEncodedTextsSize) {
  const Json::Value values[] = {
      Json::Value(),
      true,
      Json::Value(-12),
      Json::Value(Json::UInt64(18446744073709551615ull)),
      Json::Value(0.5),
      "",
      std::string(9000, 'x'),
      "a\"b\\c/d",
      std::string("tab\tnl\ncr\rff\fbs\bnul\0bell\x07del\x7f", 40),
      "\xc3\xa9 and \xf0\x9f\x98\x80",
      Json::Value(Json::objectValue),
      Json::Value(Json::arrayValue),
      orvik::object({{"z", 1}, {"a\"", orvik::array({"x", Json::Value(), orvik::object({{"\xc3\xa9", 2.25}})})}}),
  };
  for (const Json::Value& v : values) EXPECT_EQ(orvik::encoded_size(v), orvik::encode(v).size()) << orvik::encode(v);
}

TEST(Json, ReadJsonLimitsAndErrors) {
  fs::path dir = temp_dir();
  fs::path file = dir / "big.json";
  {
    std::ofstream out(file, std::ios::binary);
    // Two bytes are left for the quotes, which brings the file to exactly 4 MiB, the largest size
    // read_json takes.
    std::string body(4 * 1024 * 1024 - 2, ' ');
    out << "\"" << body.substr(0, body.size()) << "\"";
  }
  ASSERT_EQ(fs::file_size(file), 4u * 1024 * 1024);
  EXPECT_TRUE(orvik::read_json(file).isString());
  { std::ofstream(file, std::ios::app) << " "; }
  // The added space is legal after a JSON value, so the refusal comes from the size alone, now one
  // byte over the limit.
  EXPECT_EQ(code_of([&] { orvik::read_json(file); }), "INVALID_ARGUMENT");

  try {
    orvik::read_json(dir / "missing.json");
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "RESOURCE_MISSING");
    EXPECT_EQ(e.details["path"].asString(), (dir / "missing.json").string());
    // 2 is the Windows code for a file that was not found.
    EXPECT_EQ(e.details["windows_error"].asUInt(), 2u);
  }
  fs::remove_all(dir);
}

TEST(Json, SaveJsonRoundTripsWithOneLineFeedAndOwnerOnlyMode) {
  fs::path dir = temp_dir();
  // The folder "sub" does not exist yet, so save_json has to create it.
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
  // The error code alone selects the operation state. Details must be an object even when the
  // Error was built without any.
  for (const auto& c : cases) {
    Json::Value f = orvik::failure(orvik::Error(c.code, "m"), "");
    EXPECT_FALSE(f["ok"].asBool());
    EXPECT_EQ(f["operation_state"].asString(), c.state);
    EXPECT_TRUE(f["data"].isNull());
    EXPECT_EQ(f["error"]["retry"].asString(), "explicit_only");
    EXPECT_TRUE(f["error"]["details"].isObject());
  }
  std::string ts = orvik::timestamp();
  // The form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters, with the T at index 10.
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
    // 183 is the Windows code for a file that already exists.
    EXPECT_EQ(e.details["windows_error"].asUInt(), 183u);
  }
  std::ifstream in(dir / "t");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "old");
  int entries = 0;
  // A temporary file left by the refused write would raise the count above one. The cast only
  // marks the loop variable as used.
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir.parent_path());
}

}  // namespace

namespace {

TEST(Json, MemberAndTextOfNeverInsertOrThrow) {
  const Json::Value obj = orvik::object({{"name", "vm"}, {"count", 3}});
  struct Case {
    Json::Value value;
    const char* key;
    Json::Value member;
    std::string text;
  } cases[] = {
      {obj, "name", "vm", "vm"},
      {obj, "count", 3, ""},
      {obj, "missing", Json::Value(), ""},
      {orvik::array({1, 2}), "name", Json::Value(), ""},
      {Json::Value("text"), "name", Json::Value(), ""},
      {Json::Value(), "name", Json::Value(), ""},
  };
  // A missing name and a value that is not an object both give null. text_of yields text for
  // strings only, so the number 3 is not turned into "3".
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::member(c.value, c.key), c.member) << c.key;
    EXPECT_EQ(orvik::text_of(orvik::member(c.value, c.key)), c.text) << c.key;
  }
  EXPECT_EQ(obj.size(), 2u);
  EXPECT_EQ(orvik::member(obj, std::string("name")), "vm");
}

}  // namespace

namespace {

TEST(Json, ValidUtf8AcceptsOnlyWellFormedText) {
  // The refused sequences are chosen by what they would decode to: c0 af and e0 80 af both give
  // 0x2f in more bytes than needed, ed a0 80 gives U+D800, and f4 90 80 80 gives 0x110000, one
  // past the last code point.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                           // U+00E9
      {"\xf4\x8f\xbf\xbf", true},                   // U+10FFFF
      {std::string("a\0b", 3), true},               // NUL is a character
      {"\xc3", false},                              // truncated
      {"\xc0\xaf", false},                          // overlong '/'
      {"\xe0\x80\xaf", false},                      // overlong '/'
      {"\xed\xa0\x80", false},                      // surrogate
      {"\xf4\x90\x80\x80", false},                  // above U+10FFFF
      {"\x80", false},                              // stray continuation
  };
  // A failure prints the byte count, since the text itself may not be valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(orvik::valid_utf8(c.text), c.valid) << orvik::encode(Json::Value(c.text.size()));
}

}  // namespace
