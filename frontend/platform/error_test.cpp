/*
 * Checks the error type with its errno helpers, then the identifier helpers: unique ids, digests
 * and pattern matching. Expected values come from an independent source where there is one, such
 * as strerror for the wording and std::regex for the matcher.
 */
#include "frontend/platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

TEST(Error, CarriesCodeMessageAndDetails) {
  orvik::Error e("IO_ERROR", "disk gone", orvik::object({{"path", "/x"}}));
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_STREQ(e.what(), "disk gone");
  EXPECT_EQ(e.details["path"].asString(), "/x");
  // Caught as the standard base too.
  try {
    // Throws a copy of `e`; catching by reference to the base keeps the message and avoids
    // slicing.
    throw e;
  } catch (const std::runtime_error& base) {
    EXPECT_STREQ(base.what(), "disk gone");
  }
}

// Changing a copy's details and code must not reach the first error, so the JSON value has to be
// copied deeply.
TEST(Error, CopiesAreIndependent) {
  orvik::Error first("NOT_FOUND", "missing", orvik::object({{"n", 1}}));
  orvik::Error copy = first;
  copy.details["n"] = 2;
  copy.code = "OTHER";
  EXPECT_EQ(first.details["n"].asInt(), 1);
  EXPECT_EQ(first.code, "NOT_FOUND");
  EXPECT_STREQ(copy.what(), "missing");
}

TEST(Error, SourceErrorAlwaysHasThreeMembers) {
  // No details are passed, so this relies on the constructor's default of an empty object, which
  // must come out as {} and not null.
  Json::Value v = orvik::source_error(orvik::Error("STATE_UNKNOWN", "unreadable"));
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["code"].asString(), "STATE_UNKNOWN");
  EXPECT_EQ(v["message"].asString(), "unreadable");
  ASSERT_TRUE(v.isMember("details"));
  EXPECT_TRUE(v["details"].isObject());
  EXPECT_TRUE(v["details"].empty());
  // The members appear in alphabetical order, not in the order they were added.
  EXPECT_EQ(orvik::encode(v), R"({"code":"STATE_UNKNOWN","details":{},"message":"unreadable"})");
}

TEST(Error, SystemErrorNumbers) {
  // EIO stands for the numbers without a mapping of their own: it passes through unchanged.
  struct Case {
    int err;
    unsigned number;
  } cases[] = {{0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EWOULDBLOCK, 32}, {EEXIST, 183},
               {EIO, static_cast<unsigned>(EIO)}};
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::system_error_number(c.err), c.number) << c.err;
    // Messages word the error as the system does; details keep the number.
    EXPECT_EQ(orvik::system_error_text(c.err), std::strerror(c.err)) << c.err;
    const orvik::Error e = orvik::io_error(c.err, "/some/path");
    EXPECT_EQ(e.code, "IO_ERROR");
    EXPECT_EQ(std::string(e.what()), std::string(std::strerror(c.err)) + ": /some/path");
    EXPECT_EQ(e.details["windows_error"].asUInt(), c.number);
    EXPECT_EQ(e.details["path"].asString(), "/some/path");
  }
  // Set by hand right before the call, since any library call in between could change errno.
  errno = ENOENT;
  EXPECT_EQ(orvik::system_error_text(), "No such file or directory");
}

TEST(Ids, UuidIsThirtyTwoLowerHexDigitsAndUnique) {
  std::set<std::string> seen;
  // A thousand ids must give a thousand set entries; one repeat would leave 999.
  for (int i = 0; i < 1000; ++i) {
    std::string id = orvik::uuid();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, DigestIsSha256OfAllBytes) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Hashing runs to the text's length, past embedded zero bytes.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::digest(c.text), c.hex);
}

// Uses std::regex as the reference: each text must get the same verdict from full_match as from
// regex_match, which also demands that the whole text matches.
TEST(Ids, FullMatchAgreesWithTheRegularExpression) {
  // The identifier patterns matched without a compiled expression, and
  // shapes that are compiled, against texts around each bound.
  const char* patterns[] = {
      "vm-[0-9a-f]{32}", "vm-[0-9a-f]{4,31}", "[A-Za-z0-9_-]{1,100}", "[0-9a-f]{64}\\.json",
      "\\.orvik-[0-9a-f]{32}\\.tmp", "vm-[0-9a-f]{32}:[0-9a-f]{64}", "[a-z]{0,3}b", "a[a-c]{2,4}c", "[-a]x[b-]",
      "", "x", "[a-z][a-z0-9._-]{0,63}", "(vm|node)-[0-9a-f]{4}", "x{2,}", "[^a]{2}", "a+b", "a?b", "a.b",
      "[[:digit:]]{2}", "[a-c]{1,2}[b-d]{1,2}", "ab{0}c", "\\d{3}",
  };
  // A fixed seed makes the same texts on each run, so a mismatch can be repeated.
  std::mt19937 random(7);
  // The zero byte is appended by count because a literal would end there. 0xe9 is outside ASCII
  // and negative where char is signed.
  const std::string alphabet = std::string("abcdxy-_.:0123456789ABCDEFvmjson/\xe9") + std::string(1, '\0');
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const std::regex expected(pattern);
    // Lengths on both sides of the limits: 31, 32 and 33 digits after "vm-", and 100 and 101
    // letters for {1,100}.
    std::vector<std::string> texts = {"", "vm-", "vm-" + std::string(32, 'a'), "vm-" + std::string(31, 'a'),
                                      "vm-" + std::string(33, 'a'), "vm-abcd", "vm-ABCD", std::string(100, 'Z'),
                                      std::string(101, 'Z'), std::string(64, 'f') + ".json", "abc", "bb", "axb",
                                      "-x-", "ax-", "12", "ac", "abbc"};
    for (int i = 0; i < 400; ++i) {
      std::string text;
      // Lengths run from 0 to 39, so the limits of 64 and 100 are reached only by the fixed texts
      // above.
      for (int n = static_cast<int>(random() % 40); n > 0; --n) text += alphabet[random() % alphabet.size()];
      texts.push_back(text);
    }
    for (const std::string& text : texts) {
      EXPECT_EQ(orvik::full_match(text, pattern), std::regex_match(text, expected)) << "text: " << text;
    }
  }
}

}  // namespace
