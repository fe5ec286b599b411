// The canonical writer against the package kit (an independent writer of
// the same format) and sha256sum, and the strict field readers.
#include <gtest/gtest.h>

#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "frontend/image/canonical_json.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using orvik_test::run_kit;
using orvik_test::run_tool;

// "ok <canonical text>" or "error <message>" of the C++ writer.
std::string ours(const std::string& json_text) {
  // Refusals become text as well, so accepted and refused inputs can be compared with the kit by
  // plain string equality. An exception of another type is not caught and fails the test.
  try {
    return "ok " + orvik::cloud_canonical_json(orvik::decode(json_text));
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "PACKAGE_INVALID");
    EXPECT_TRUE(e.details.isObject() && e.details.empty());
    return std::string("error ") + e.what();
  }
}

// The kit's answers for each line of JSON text, in the same form.
std::vector<std::string> kit_lines(const std::vector<std::string>& texts) {
  std::string input;
  // One text per line, so a text must not hold a raw line feed; the generator below produces one
  // only as an escape.
  for (const std::string& t : texts) input += t + "\n";
  const orvik_test::ToolResult r = run_kit({"canonical-lines"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Accepted answers carry the canonical bytes in hex, which are decoded here; other lines are
    // kept as they come.
    answers.push_back(line.rfind("ok ", 0) == 0 ? "ok " + orvik_test::from_hex(line.substr(3)) : line);
  }
  return answers;
}

// sha256sum of each text, through files in a private directory.
std::vector<std::string> sha256sum(const std::vector<std::string>& texts) {
  const orvik_test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  std::vector<std::string> argv = {"sha256sum"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = (dir / std::to_string(i)).string();
    std::ofstream(name, std::ios::binary) << texts[i];
    argv.push_back(name);
  }
  const orvik_test::ToolResult r = run_tool(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> sums;
  std::istringstream lines(r.out);
  // Each output line starts with the digest as 64 hex digits, then the file name. Lines come in
  // argument order, so sums[i] belongs to texts[i].
  for (std::string line; std::getline(lines, line);) sums.push_back(line.substr(0, 64));
  return sums;
}

// Checks each answer, text or error, against the kit, then the digest of each accepted text
// against sha256sum. Refused inputs have no bytes to hash, so the second list can be shorter and
// has its own indices. A failed ASSERT leaves this helper but not the calling test.
void expect_same_as_kit_and_sha256sum(const std::vector<std::string>& texts) {
  const std::vector<std::string> kit = kit_lines(texts);
  ASSERT_EQ(kit.size(), texts.size());
  std::vector<std::string> written;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string mine = ours(texts[i]);
    if (mine != kit[i]) {
      // Inputs can exceed 1 MiB, so the message shows at most the first 200 bytes of each text.
      ADD_FAILURE() << "ours " << mine.substr(0, 200) << "\nkit  " << kit[i].substr(0, 200) << "\ninput "
                    << texts[i].substr(0, 200);
    }
    if (mine.rfind("ok ", 0) == 0) written.push_back(mine.substr(3));
  }
  const std::vector<std::string> sums = sha256sum(written);
  ASSERT_EQ(sums.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(sums[i], orvik::digest(written[i]));
}

std::string compact_utf8(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, value);
}

// The expected texts are fixed by hand as well as compared with the kit, so a mistake common to
// both writers would still show.
TEST(CanonicalJson, EdgeCasesAgreeWithTheKit) {
  struct Case {
    const char* json;
    const char* expected;  // "ok <text>" or "error <message>"
  };
  // In the last row A sorts before a, so the empty name inside A is met before the 0.5 under a and
  // decides the message. The number rows sit on both sides of the limits: 18446744073709551615
  // stays an integer, while 18446744073709551616 is read as a real equal to 2^64 and refused
  // although it is whole.
  const Case cases[] = {
      {R"({})", "ok {}"},
      {R"([])", "error Package metadata root must be an object"},
      {R"("text")", "error Package metadata root must be an object"},
      {R"(7)", "error Package metadata root must be an object"},
      {R"(null)", "error Package metadata root must be an object"},
      {R"({"b":[1,-2,true,null],"a":"x\ny","c":{}})", R"(ok {"a":"x\u000ay","b":[1,-2,true,null],"c":{}})"},
      {R"({"a":1,"B":2,"ab":3})", R"(ok {"B":2,"a":1,"ab":3})"},
      {R"({"a b":1})", "error Package field name is not ASCII"},
      {"{\"a\\tb\":1}", "error Package field name is not ASCII"},
      {"{\"caf\xc3\xa9\":1}", "error Package field name is not ASCII"},
      {R"({"":1})", "error Package field name is empty"},
      {"{\"a\":\"tab\\there caf\xc3\xa9\"}", "ok {\"a\":\"tab\\u0009here caf\xc3\xa9\"}"},
      {R"({"a":1.0,"b":-3.0,"c":1e2})", R"(ok {"a":1,"b":-3,"c":100})"},
      {R"({"a":0.5})", "error Package metadata contains a floating-point value"},
      {R"({"a":1e20})", "error Package metadata contains a floating-point value"},
      {R"({"a":18446744073709551615})", R"(ok {"a":18446744073709551615})"},
      {R"({"a":18446744073709551616})", "error Package metadata contains a floating-point value"},
      {R"({"a":123456789012345678901234567890})", "error Package metadata contains a floating-point value"},
      {R"({"a":-9223372036854775808})", R"(ok {"a":-9223372036854775808})"},
      {R"({"a":-9223372036854775809})", "error Package metadata contains a floating-point value"},
      {R"({"a":-0,"b":-0.0,"c":1E3,"d":2.5e1})", R"(ok {"a":0,"b":0,"c":1000,"d":25})"},
      {R"({"a":"q\"b\\s/"})", R"(ok {"a":"q\"b\\s/"})"},
      {"{\"a\":\"\\u001f\\u007f\"}", "ok {\"a\":\"\\u001f\x7f\"}"},
      {R"({"q\"":1})", R"(ok {"q\"":1})"},
      {R"({"a":{"b":0.5},"A":{"c":[1,{"":2}]}})", "error Package field name is empty"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.json), c.expected) << c.json;
    texts.push_back(c.json);
  }
  expect_same_as_kit_and_sha256sum(texts);
}

// The root object is at depth 0 and the first array at depth 1, so the innermost array is at depth
// count and the innermost text, when not empty, at count + 1.
std::string nested_arrays(int count, const char* innermost) {
  std::string text = "{\"a\":";
  for (int i = 0; i < count; ++i) text += "[";
  text += innermost;
  for (int i = 0; i < count; ++i) text += "]";
  return text + "}";
}

std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return text + "}";
}

// Approaches each limit from both sides. The root counts as a value too, so 65,535 members make
// 65,536 values and pass, while one more member fails.
TEST(CanonicalJson, LimitsAgreeWithTheKit) {
  struct Case {
    std::string json;
    const char* expected_error;  // nullptr: accepted
  };
  // The wrapping {"a":""} takes 8 bytes, and 1,048,568 + 8 is 1,048,576, the limit exactly. An
  // escaped control byte takes 6, so 1,048,562 letters and one escape fill it as well.
  const std::string letters(1048568, 'x');
  const std::vector<Case> cases = {
      {nested_arrays(31, ""), nullptr},
      {nested_arrays(32, ""), nullptr},  // an empty array at depth 32
      {nested_arrays(33, ""), "Package metadata exceeds the structural limit"},
      {nested_arrays(32, "1"), "Package metadata exceeds the structural limit"},  // the 1 sits at depth 33
      {members(65535), nullptr},
      {members(65536), "Package metadata exceeds the structural limit"},
      {"{\"a\":\"" + letters + "\"}", nullptr},
      {"{\"a\":\"" + letters + "x\"}", "Package metadata exceeds 1 MiB"},
      {"{\"a\":\"" + std::string(1048565, 'x') + "\\u0001\"}", "Package metadata exceeds 1 MiB"},
      {"{\"a\":\"" + std::string(1048562, 'x') + "\\u0001\"}", nullptr},
      {R"({"a":0.5})", "Package metadata contains a floating-point value"},
      {R"({"a":1e20})", "Package metadata contains a floating-point value"},
      {R"({"a b":1})", "Package field name is not ASCII"},
      {"{\"\xc3\xa9\":1}", "Package field name is not ASCII"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    const std::string mine = ours(c.json);
    if (c.expected_error) {
      EXPECT_EQ(mine.substr(0, 200), std::string("error ") + c.expected_error) << c.json.substr(0, 80);
    } else {
      EXPECT_EQ(mine.rfind("ok ", 0), 0u) << mine.substr(0, 200);
    }
    texts.push_back(c.json);
  }
  EXPECT_EQ(ours("{\"a\":\"" + letters + "\"}").size(), 3u + 1048576u);
  expect_same_as_kit_and_sha256sum(texts);
}

// Random JSON text: nesting, every number form, control bytes, UTF-8,
// member names that fail, and members in random order.
class RandomJson {
 public:
  // A fixed seed repeats the same documents: the standard defines the output of mt19937_64, and
  // pick reduces it with a plain remainder, not with a library distribution, whose results may
  // differ between implementations.
  explicit RandomJson(unsigned seed) : rng_(seed) {}

  std::string document() { return object(0); }

 private:
  std::mt19937_64 rng_;

  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  std::string value(unsigned depth) {
    // Past depth 34 the range stops at 6, which leaves just the scalar cases and ends the
    // recursion. Containers can reach depth 35, beyond the 32 the writer accepts, so its depth
    // limit can be met too.
    const unsigned limit = depth > 34 ? 6 : 10;
    switch (pick(limit)) {
      case 0: case 1: return number();
      case 2: case 3: return string(false);
      case 4: return pick(2) ? "true" : "false";
      case 5: return "null";
      case 6: case 7: return array(depth + 1);
      default: return object(depth + 1);
    }
  }

  std::string array(unsigned depth) {
    std::string text = "[";
    // Deep levels hold at most one element. Higher up an array draws 2 on average and an object
    // 2.5, and 4 in 10 values are containers, so each container leads to about 0.9 more and
    // documents stay finite in practice.
    const unsigned n = depth > 30 ? pick(2) : pick(5);
    for (unsigned i = 0; i < n; ++i) text += (i ? "," : "") + value(depth);
    return text + "]";
  }

  std::string object(unsigned depth) {
    std::set<std::string> names;
    const unsigned n = depth > 30 ? pick(2) : pick(6);
    std::string text = "{";
    bool first = true;
    for (unsigned i = 0; i < n; ++i) {
      std::string name = string(true);
      // Two spellings of one name would be a duplicate member.
      if (!names.insert(orvik::decode("[" + name + "]")[0].asString()).second) continue;
      text += (first ? "" : ",") + name + ":" + value(depth);
      first = false;
    }
    return text + "}";
  }

  std::string number() {
    // Zeros, whole reals, fractions and values next to the integer limits. 1e19 is above 2^63 but
    // below 2^64, so it is accepted; 9007199254740993.0 is 2^53 + 1, which a double cannot hold,
    // so the writer sees a neighbouring value.
    static const char* const fixed[] = {"0", "-0", "-0.0", "1.0", "-3.0", "1e2", "1E3", "2.5e1", "0.5", "1e20", "1e19",
                                        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                        "-9223372036854775809", "9007199254740993.0", "1.5e300", "-1e-3"};
    switch (pick(4)) {
      case 0: return fixed[pick(sizeof fixed / sizeof *fixed)];
      case 1: return std::to_string(static_cast<long long>(rng_()));
      case 2: return std::to_string(rng_());
      default: return std::to_string(static_cast<int>(pick(2000)) - 1000);
    }
  }

  // A JSON string literal. Names are mostly printable ASCII; sometimes
  // they hold a space, a control byte or UTF-8, which the writer refuses.
  std::string string(bool name) {
    std::string text = "\"";
    const unsigned length = name ? 1 + pick(6) : pick(12);
    for (unsigned i = 0; i < length; ++i) {
      // In a name 19 of 20 characters are plain. The rest draw kinds 1 to 4, some of which are
      // still valid there, such as a letter or the escaped slash, so many documents get past the
      // name check.
      const unsigned kind = name ? (pick(20) == 0 ? 1 + pick(4) : 0) : pick(5);
      switch (kind) {
        case 0: {
          const char c = static_cast<char>(0x21 + pick(94));
          if (c == '"' || c == '\\') text += '\\';
          text += c;
          break;
        }
        case 1: {
          static const char* const escapes[] = {"\\n", "\\t", "\\u0000", "\\u001f", "\\b", "\\f", "\\r", "\\u0007"};
          // The argument must match the length of the table, here and for the UTF-8 table below.
          text += escapes[pick(8)];
          break;
        }
        case 2: text += pick(2) ? " " : "\\/"; break;
        case 3: {
          static const char* const utf8[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\u00e9", "\\ud83d\\ude00", "\x7f"};
          text += utf8[pick(6)];
          break;
        }
        default: text += static_cast<char>('a' + pick(26)); break;
      }
    }
    return text + "\"";
  }
};

TEST(CanonicalJson, TenThousandSeededValuesAgreeWithTheKit) {
  RandomJson generator(20260101);
  std::vector<std::string> texts;
  for (int i = 0; i < 10000; ++i) texts.push_back(generator.document());
  unsigned accepted = 0;
  // Acceptance is counted apart from the comparison, because two writers that refuse everything
  // would agree as well.
  for (const std::string& t : texts) accepted += ours(t).rfind("ok ", 0) == 0;
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 1000u);
  EXPECT_LT(accepted, 9000u);
  expect_same_as_kit_and_sha256sum(texts);
}

// Sets the number types directly instead of leaving the choice to the parser. One number can then
// have two outcomes: -2^63 is written when held as an Int64 and refused when held as a real.
TEST(CanonicalJson, ValuesBuiltInMemoryFollowTheSameRules) {
  Json::Value v(Json::objectValue);
  v["u"] = Json::Value(Json::UInt64(18446744073709551615ULL));
  v["i"] = Json::Value(Json::Int64(-9223372036854775807LL - 1));
  v["r"] = 4.0;
  v["n"] = -9007199254740992.0;
  // The length is given so that the NUL inside does not end the string.
  v["s"] = std::string("a\0b", 3);
  EXPECT_EQ(orvik::cloud_canonical_json(v),
            std::string("{\"i\":-9223372036854775808,\"n\":-9007199254740992,\"r\":4,\"s\":\"a\\u0000b\",\"u\":18446744073709551615}"));
  v["r"] = -9223372036854775808.0;  // a real at -2^63 is outside the range
  EXPECT_STREQ(orvik_test::run_kit({"canonical"}, compact_utf8(v)).err.c_str(),
               "PACKAGE_INVALID: Package metadata contains a floating-point value\n");
  try {
    orvik::cloud_canonical_json(v);
    FAIL();
  } catch (const orvik::Error& e) {
    EXPECT_STREQ(e.what(), "Package metadata contains a floating-point value");
  }
}

// Gives an empty string when nothing is thrown, which is how the table below marks a read that
// must succeed.
std::string reader_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "PACKAGE_INVALID");
    return e.what();
  }
  return "";
}

TEST(PackageFields, ReadersFailWithTheNameInFront) {
  using namespace orvik::package;
  const Json::Value both = orvik::decode(R"({"z":1,"x":2})");
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  // Required names are listed as b, a to show that the report follows byte order. A required
  // member may be null, as in the cpu row. The array [1] gives the string message, because an
  // element's type is checked before its order.
  const Case cases[] = {
      {[] { exact(Json::Value(3), {"a"}, {}, "device"); }, "device must be an object"},
      {[&] { exact(both, {"b", "a"}, {}, "device"); }, "device is missing a"},
      {[&] { exact(both, {"x"}, {"y"}, "device"); }, "device contains unknown field z"},
      {[&] { exact(both, {"x", "z"}, {}, "device"); }, ""},
      {[] { exact(orvik::decode(R"({"a":null})"), {"a"}, {}, "cpu"); }, ""},
      {[] { text(Json::Value(), "cpu model"); }, "cpu model must be a string"},
      {[] { text(Json::Value(4), "cpu model"); }, "cpu model must be a string"},
      {[] { number(Json::Value(-1), "cpu count"); }, "cpu count must be an unsigned integer"},
      {[] { number(Json::Value(true), "cpu count"); }, "cpu count must be an unsigned integer"},
      {[] { number(Json::Value(1.5), "cpu count"); }, "cpu count must be an unsigned integer"},
      {[] { number(Json::Value("3"), "cpu count"); }, "cpu count must be an unsigned integer"},
      {[] { EXPECT_EQ(number(Json::Value(4.0), "n"), 4u); }, ""},
      {[] { EXPECT_EQ(number(orvik::decode(R"({"a":18446744073709551615})")["a"], "n"), 18446744073709551615ULL); }, ""},
      {[] { string_set(Json::Value(Json::objectValue), {"a"}, "capabilities"); }, "capabilities must be an array"},
      {[] { string_set(orvik::decode(R"(["a","a"])"), {"a", "b"}, "capabilities"); },
       "capabilities must be sorted, unique and supported"},
      {[] { string_set(orvik::decode(R"(["b","a"])"), {"a", "b"}, "capabilities"); },
       "capabilities must be sorted, unique and supported"},
      {[] { string_set(orvik::decode(R"(["c"])"), {"a", "b"}, "capabilities"); },
       "capabilities must be sorted, unique and supported"},
      {[] { string_set(orvik::decode(R"([1])"), {"a", "b"}, "capabilities"); }, "capabilities must be a string"},
      {[] { EXPECT_TRUE(string_set(Json::Value(Json::arrayValue), {"a"}, "c").empty()); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reader_error(c.read), c.message);
  const Json::Value holder = orvik::decode(R"({"s":"v","n":null,"o":{},"i":3})");
  EXPECT_EQ(optional_text(holder, "s"), "v");
  EXPECT_EQ(optional_text(holder, "n"), "");
  EXPECT_EQ(optional_text(holder, "absent"), "");
  // A value of the wrong type must differ from an absent one; otherwise an object or a number
  // would pass for a field left out.
  EXPECT_FALSE(optional_text(holder, "o").empty());
  EXPECT_FALSE(optional_text(holder, "i").empty());
  EXPECT_TRUE(one("b", {"a", "b"}));
  EXPECT_FALSE(one("c", {"a", "b"}));
}

}  // namespace
