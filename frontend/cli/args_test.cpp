/*
 * Tests the command line parser: how it splits words from options, which lines it refuses and with
 * what exact message, and how the lookups treat absent, repeated and malformed values. Most tests
 * build the argument vector in place and inspect the resulting object. Those for the JSON document
 * use a fixture with a temporary directory, because they need a real file to read and remove.
 */
#include "frontend/cli/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontend/platform/error.h"

namespace orvik {
namespace {

using Words = std::vector<std::string>;

// The INVALID_ARGUMENT message a parse fails with, or "" when it succeeds.
std::string parse_error(const Words& argv) {
  // Also checks that the error carries the expected code and an empty details object, so each
  // refused line in a table gets those checks too.
  try {
    Args args(argv);
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_TRUE(e.details.isObject() && e.details.empty());
    return e.what();
  }
}

TEST(Args, RefusesMalformedLines) {
  struct Case {
    Words argv;
    std::string message;
  } cases[] = {
      {{"--json", "--json"}, "Duplicate option: json"},
      {{"--version", "--version"}, "Duplicate option: version"},
      {{"--help", "--help"}, "Duplicate option: help"},
      {{"--root", "a", "--root"}, "Duplicate option: root"},
      {{"start", "--root"}, "Missing value for --root"},
      {{"start", "--version"}, "Missing value for --version"},
      {{"--", "a", "--", "b"}, "Duplicate option: "},
      {{"--format=table"}, "Missing value for --format=table"},
  };
  // The failure label reads argv[0], so every case needs at least one argument. Two cases are less
  // obvious: in "-- a -- b" the bare "--" is an option with an empty name that takes "a", and the
  // second one is its duplicate. "--format=table" is not split at "=", so the whole text is a name
  // still waiting for a value.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.argv), c.message) << c.argv[0];
}

TEST(Args, SplitsWordsAndOptions) {
  // "5" is consumed as the value of --timeout, so it must not show up among the words. The empty
  // string and "value--" stay positional because only a leading "--" marks an option.
  Args args({"start", "--timeout", "5", "vm1", "-x", "-", "", "value--", "--json"});
  EXPECT_EQ(args.words, (Words{"start", "vm1", "-x", "-", "", "value--"}));
  EXPECT_EQ(args.get("timeout", ""), "5");
  EXPECT_EQ(args.get("json", ""), "true");
  EXPECT_EQ(args.all("json"), Words{"true"});
  EXPECT_EQ(args.values.count("json"), 0u);
  EXPECT_EQ(args.get("absent", "fallback"), "fallback");
  EXPECT_TRUE(args.all("absent").empty());
}

TEST(Args, ValuedOptionNeverTakesAnOption) {
  // An empty string is a present value, not a missing one, so get returns it and not the fallback.
  // Names are case-sensitive: "--JSON" is not the switch and takes "x". A single dash doesn't stop
  // "-v" from being a value.
  Args args({"--root", "", "start", "--JSON", "x", "--name", "-v"});
  EXPECT_EQ(args.get("root", "unset"), "");
  EXPECT_EQ(args.get("JSON", ""), "x");
  EXPECT_EQ(args.get("name", ""), "-v");
  EXPECT_EQ(args.words, Words{"start"});
  // A word that begins with "--" is the next option, never a value: the
  // option before it lacks its value.
  for (const Words& line : {Words{"--name", "--json"}, Words{"create", "--x", "--preset", "dos"},
                            Words{"create", "--root", "--preset", "modern-x64"}, Words{"--file", "--"}}) {
    try {
      Args refused(line);
      // Reached only if the parse wrongly succeeds. ADD_FAILURE records the failure and lets the
      // loop go on to the remaining lines.
      ADD_FAILURE() << line[0] << " " << line[1];
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT");
      EXPECT_EQ(std::string(e.what()).rfind("Missing value for --", 0), 0u) << e.what();
    }
  }
}

// The same option changes kind with its position: with no word before it, it needs no value, while
// after "cloud" it consumes "v1".
TEST(Args, VersionIsASwitchOnlyBeforeTheFirstWord) {
  Args before({"--version"});
  EXPECT_EQ(before.get("version", ""), "true");
  Args after({"cloud", "push", "vm", "--version", "v1"});
  EXPECT_EQ(after.get("version", ""), "v1");
}

TEST(Args, RepeatableOptionsKeepEveryValue) {
  for (const char* name : {"grant", "include-device", "eject-device"}) {
    std::string option = std::string("--") + name;
    // The word between the two occurrences shows that they need not be adjacent.
    Args args({option, "a", "x", option, "b"});
    EXPECT_EQ(args.get(name, ""), "a");
    EXPECT_EQ(args.all(name), (Words{"a", "b"}));
  }
}

TEST(Args, WordPastTheEndIsAnError) {
  Args args({"start"});
  EXPECT_EQ(args.word(0), "start");
  try {
    args.word(1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Missing command argument; use --help");
  }
}

TEST(Args, NumberAcceptsOnlyOneToEighteenDigits) {
  struct Case {
    const char* value;
    bool ok;
    std::uint64_t expected;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"999999999999999999", true, 999999999999999999ULL},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1000000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    // Parsing accepts each of these values, even the empty one; the refusal comes only from
    // number(). The longest accepted case has 18 digits, and the one with 19 is refused for its
    // length alone, though it would fit in 64 bits.
    Args args({"--timeout", c.value});
    if (c.ok) {
      EXPECT_EQ(args.number("timeout", 1), c.expected) << c.value;
    } else {
      try {
        args.number("timeout", 1);
        ADD_FAILURE() << "accepted '" << c.value << "'";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Expected unsigned integer for --timeout");
      }
    }
  }
  // A switch holds the text "true", which fails on its first character instead of yielding the
  // fallback. The fallback is only for an absent option.
  Args sw({"--plan"});
  EXPECT_THROW(sw.number("plan", 0), Error);
  Args none({});
  EXPECT_EQ(none.number("timeout", 15000), 15000u);
}

TEST(Args, WantsHelp) {
  struct Case {
    Words argv;
    bool help;
  } cases[] = {
      {{}, true},
      {{"--version"}, false},
      {{"--help"}, true},
      {{"help"}, true},
      {{"help", "--help"}, true},
      {{"start", "vm1", "--help"}, true},
      {{"start", "help"}, false},
      {{"--json"}, true},
      {{"version"}, false},
  };
  // In "start help" the word is not first, so it is an ordinary argument. A plain "version" is a
  // command word, unlike the option.
  for (const Case& c : cases) EXPECT_EQ(wants_help(Args(c.argv)), c.help);
}

// Gives each test its own directory and deletes it with its contents afterwards, so files left by
// one test can't affect another.
class ArgsDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvik-args-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ArgsDocument, ReadsTheFileOnce) {
  std::filesystem::path file = dir_ / "doc.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is parsed.
  std::ofstream(file) << "{\"a\":1}";
  Args args({"config", "apply", "--file", file.string()});
  EXPECT_EQ(args.document()["a"].asInt(), 1);
  // With the file gone, a second read would throw, so the next check passes only if the value
  // comes from the cache.
  std::filesystem::remove(file);
  EXPECT_EQ(args.document()["a"].asInt(), 1);  // not read again
}

TEST_F(ArgsDocument, MissingFileAndPresetDocument) {
  // Without --file the path is empty, and the failure comes from the read itself, hence a
  // different code than for a malformed line.
  Args missing({"config", "apply"});
  try {
    missing.document();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "RESOURCE_MISSING");
    EXPECT_EQ(std::string(e.what()), "Cannot read JSON file");
  }
  // The named file is never created, so a read would throw; the preset value must win over --file.
  Args preset({"--file", (dir_ / "absent.json").string()});
  preset.document_value = Json::Value(5);
  preset.document_loaded = true;
  EXPECT_EQ(preset.document().asInt(), 5);
}

}  // namespace
}  // namespace orvik
