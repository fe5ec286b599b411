// The named patterns against Python's re.fullmatch (ASCII classes) over their
// edge cases and a generated corpus, and the Part's own examples.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "frontend/image/cloud_patterns.h"
#include "frontend/image/testing/tool_run.h"

namespace {

// Answers one line of "1" or "0" per input line, in input order. Pattern and text travel as hex so
// that spaces, newlines and NULs survive the split on white space. Decoding the text as latin-1
// turns each byte into one character, so Python counts bytes just as std::regex does over char.
const char* const kPythonMatcher = R"(
import re, sys
patterns = {}
for line in sys.stdin:
    name, flags, pattern_hex, text_hex = line.split()
    key = (pattern_hex, flags)
    if key not in patterns:
        patterns[key] = re.compile(bytes.fromhex(pattern_hex).decode(), re.ASCII | (re.IGNORECASE if flags == "i" else 0))
    text = bytes.fromhex(text_hex).decode("latin-1")
    sys.stdout.write("1\n" if patterns[key].fullmatch(text) else "0\n")
)";

// Writes two lower-case digits per byte, the high half first: byte 0xc3 becomes "c3". An empty
// input gives "00", the same as a single NUL, so the caller has to tell the two apart.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned char matters: a negative char shifted right would index before
  // the start of `digits`.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "00" : out;  // an empty text goes as one NUL... handled below
}

// Rows without a compiled object get a regex built from their text at each call. That path ignores
// `icase`, which is false in both rows that use it.
bool match(const orvik::CloudPatternText& p, const std::string& text) {
  if (p.compiled) return orvik::cloud_match(text, *p.compiled);
  return std::regex_match(text, std::regex(p.text, std::regex::ECMAScript));
}

// 32 digits, the tail of the prefixed ids; written twice it gives the 64 of a digest.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// Starting texts for the mutations, many of them at a length limit. All match their pattern except
// the 101-character request id, which is one over. An unknown name returns an empty list, which
// the test reports as a failure.
std::vector<std::string> seeds(const std::string& name) {
  if (name == "request_pattern") return {"req-1_A", std::string(100, 'a'), std::string(101, 'a')};
  if (name == "account_pattern") return {std::string(200, 'x'), "a-B_0"};
  if (name == "opaque_pattern") return {std::string(43, 'A'), "abc_-" + std::string(38, '9')};
  if (name == "uuid_pattern") return {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"};
  if (name == "user_code_pattern") return {"ABCD-2345", "WXYZ-9876"};
  if (name == "digest_pattern") return {kHex32 + kHex32};
  if (name == "version_pattern") return {"ver_" + kHex32};
  if (name == "task_pattern") return {"task_" + kHex32};
  if (name == "repository_pattern") return {"repo_" + kHex32};
  if (name == "publication_pattern") return {"pub_" + kHex32};
  if (name == "cache_pattern") return {"cache_" + kHex32};
  if (name == "selector_pattern") return {"v1.2_3-a", std::string(64, 'a'), "stable"};
  if (name == "slug_pattern") return {"a", "base-image", std::string(63, 'a'), "a-" + std::string(61, 'b')};
  if (name == "reference_pattern") return {"official://base:ver_" + kHex32, "cloud://my-repo:1.0"};
  if (name == "identifier") return {"disk0", "A" + std::string(63, 'b')};
  if (name == "resource") return {"seabios-1.16.2", "ovmf_x.y"};
  if (name == "version") return {"1.1.1", "1.2.3-beta.1", "10.20.30+" + std::string(64, 'a')};
  if (name == "timestamp_pattern") return {"2024-02-30T10:00:00Z", "2024-01-01T10:00:00.123456789Z"};
  if (name == "strict_timestamp_pattern") return {"2024-01-01T10:00:00Z"};
  if (name == "key_pattern") return {"orvik-official-2026-01", "a:b.c", std::string(128, 'k')};
  if (name == "error_code_pattern") return {"NOT_FOUND", "A" + std::string(63, 'B')};
  if (name == "content_length_pattern") return {"12345", std::string(20, '9')};
  if (name == "cursor_pattern") return {std::string(256, 'c'), "a_b-C"};
  if (name == "draft_pattern") return {"draft_" + kHex32};
  if (name == "capture_pattern") return {"capture_" + kHex32};
  if (name == "vm_id_pattern") return {"vm-" + kHex32};
  if (name == "user_name_pattern") return {"_user-1", std::string(32, 'a')};
  if (name == "export_staging_pattern") return {".orvik-export-" + kHex32, ".vmimg-" + kHex32};
  return {};
}

// Seeds, then mutations of them: cut, grown, a character replaced, added in
// front or behind, a trailing newline, a non-ASCII byte, the empty text.
std::vector<std::string> corpus(const std::string& name, std::mt19937& rng) {
  // Characters chosen to sit on the edges of the classes: g and G lie just past the hex digits,
  // and I, O, 0 and 1 are missing from user codes. The NUL is built with a length because the
  // literal "\0" would convert to an empty string.
  static const std::string pool[] = {"a", "A", "0", "9", "f", "F", "g", "G", "-", "_", ".", ":", "/", " ", "\n",
                                     "\xc3\xa9", std::string(1, '\0'), "T", "Z", "z", "t", "+", "I", "O", "1", "\x7f"};
  std::vector<std::string> texts = {"", " ", "\n"};
  for (const std::string& seed : seeds(name)) {
    texts.push_back(seed);
    texts.push_back(seed + "\n");
    texts.push_back(seed + "\xc3\xa9");
    texts.push_back(" " + seed);
    // Each seed gives 4 fixed variants and 120 random ones, so a pattern with two seeds yields 3 +
    // 2 * 124 = 251 texts.
    for (int i = 0; i < 120; ++i) {
      std::string t = seed;
      const std::string& c = pool[rng() % (sizeof pool / sizeof *pool)];
      // The empty check avoids a remainder by zero. Otherwise `at` is below the size, so the cut
      // always shortens the text and the replacement always hits an existing character.
      const std::size_t at = t.empty() ? 0 : rng() % t.size();
      switch (rng() % 5) {
        case 0: t = t.substr(0, at); break;
        case 1: t.insert(at, c); break;
        case 2: t.replace(at, 1, c); break;
        case 3: t = c + t; break;
        default: t += c; break;
      }
      texts.push_back(t);
    }
  }
  return texts;
}

// Collects the probes of all patterns first, sends them to a single Python process, then compares
// its answers with the C++ results by position.
TEST(CloudPatterns, AgreeWithPythonFullmatch) {
  // The seed is fixed and the standard defines the output of mt19937, so each run builds the same
  // probes and a failure can be reproduced.
  std::mt19937 rng(4610);
  struct Probe {
    const orvik::CloudPatternText* pattern;
    std::string text;
  };
  std::vector<Probe> probes;
  std::string input;
  for (const orvik::CloudPatternText& p : orvik::cloud_pattern_texts()) {
    // Without seeds a new table row would be tried on the three fixed texts alone and could pass
    // almost untested.
    ASSERT_FALSE(seeds(p.name).empty()) << p.name;
    for (std::string& text : corpus(p.name, rng)) {
      // Python reads an empty text as the hex "" which split() drops: mark it.
      input += std::string(p.name) + " " + (p.icase ? "i" : "-") + " " + hex(p.text) + " " +
               (text.empty() ? std::string("00") : hex(text)) + "\n";
      // The empty text was sent to Python as one NUL, so the C++ side has to match one NUL as
      // well; otherwise the two answers would be about different inputs.
      probes.push_back({&p, text.empty() ? std::string(1, '\0') : text});
      // The truly empty text is checked on the C++ side only, and no pattern in the table may
      // accept it.
      if (text.empty()) {
        EXPECT_FALSE(match(p, text)) << p.name << " accepts the empty text";
      }
    }
  }
  const orvik_test::ToolResult r = orvik_test::run_tool({"/usr/bin/python3", "-c", kPythonMatcher}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream answers(r.out);
  std::size_t i = 0, accepted = 0;
  for (std::string line; std::getline(answers, line); ++i) {
    // Stops before an extra output line could index past the end of `probes`; the count check
    // after the loop catches missing lines.
    ASSERT_LT(i, probes.size());
    const bool ours = match(*probes[i].pattern, probes[i].text);
    EXPECT_EQ(ours, line == "1") << probes[i].pattern->name << " on [" << probes[i].text << "]";
    accepted += ours;
  }
  EXPECT_EQ(i, probes.size());
  // Agreement would mean little if nearly everything were rejected by both sides, so more than a
  // tenth of the probes must match.
  EXPECT_GT(accepted, probes.size() / 10);
}

TEST(CloudPatterns, EdgeCasesOfThePatternTable) {
  // Holds the regex by reference, which is fine because the accessors return function-local
  // statics that outlive the table.
  struct Case {
    const std::regex& pattern;
    std::string text;
    bool matches;
  };
  // The same digits with upper-case letters, to show that digests and version ids are compared
  // with case while uuids are not.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const Case cases[] = {
      {orvik::digest_pattern(), upper + upper, false},
      {orvik::digest_pattern(), (kHex32 + kHex32).substr(1), false},
      {orvik::digest_pattern(), kHex32 + kHex32 + "0", false},
      {orvik::digest_pattern(), kHex32 + kHex32 + "\n", false},
      {orvik::version_pattern(), "ver_" + upper, false},
      {orvik::version_pattern(), "VER_" + kHex32, false},
      {orvik::uuid_pattern(), "123E4567-E89B-12D3-A456-426614174000", true},
      {orvik::uuid_pattern(), "123e4567e89b12d3a456426614174000", false},
      {orvik::uuid_pattern(), "{123e4567-e89b-12d3-a456-426614174000}", false},
      {orvik::user_code_pattern(), "ABC0-2345", false},
      {orvik::user_code_pattern(), "ABC1-2345", false},
      {orvik::user_code_pattern(), "ABCI-2345", false},
      {orvik::user_code_pattern(), "ABCO-2345", false},
      {orvik::user_code_pattern(), "abcd-2345", false},
      {orvik::slug_pattern(), "a", true},
      {orvik::slug_pattern(), std::string(63, 'a'), true},
      {orvik::slug_pattern(), std::string(64, 'a'), false},
      {orvik::slug_pattern(), "-a", false},
      {orvik::slug_pattern(), "a-", false},
      {orvik::slug_pattern(), "aB", false},
      {orvik::slug_pattern(), "a_b", false},
      {orvik::selector_pattern(), std::string(64, 's'), true},
      {orvik::selector_pattern(), std::string(65, 's'), false},
      {orvik::selector_pattern(), ".a", false},
      {orvik::selector_pattern(), "_a", false},
      {orvik::selector_pattern(), "-a", false},
      {orvik::key_pattern(), std::string(128, 'k'), true},
      {orvik::key_pattern(), "a:b", true},
      {orvik::timestamp_pattern(), "2024-02-30T10:00:00Z", true},
      {orvik::timestamp_pattern(), "2024-01-01T10:00:00.1234567890Z", false},
      {orvik::timestamp_pattern(), "2024-01-01t10:00:00Z", false},
      {orvik::timestamp_pattern(), "2024-01-01T10:00:00z", false},
      {orvik::timestamp_pattern(), "2024-01-01T10:00:00+00:00", false},
      {orvik::timestamp_pattern(), "2024-01-01T10:00:00.5Z", true},
      {orvik::strict_timestamp_pattern(), "2024-01-01T10:00:00.5Z", false},
      {orvik::request_pattern(), std::string(100, 'r'), true},
      {orvik::request_pattern(), std::string(101, 'r'), false},
      {orvik::request_pattern(), "a.b", false},
      {orvik::request_pattern(), "a b", false},
      {orvik::reference_pattern(), "official://base:ver_" + kHex32, true},
      {orvik::reference_pattern(), "cloud://Base:1", false},
      {orvik::reference_pattern(), "cloud://base", false},
  };
  for (const Case& c : cases) EXPECT_EQ(orvik::cloud_match(c.text, c.pattern), c.matches) << c.text;
  std::smatch groups;
  // The text needs a name because `groups` keeps iterators into it; std::regex_match does not
  // accept a temporary string together with an smatch.
  const std::string reference = "official://base:ver_" + kHex32;
  ASSERT_TRUE(std::regex_match(reference, groups, orvik::reference_pattern()));
  EXPECT_EQ(groups[1], "official");
  EXPECT_EQ(groups[2], "base");
  EXPECT_EQ(groups[3], "ver_" + kHex32);
  // Compares addresses, not behaviour, so a second compiled copy of the same text would fail here.
  EXPECT_EQ(&orvik::version_id_pattern(), &orvik::version_pattern());
  EXPECT_EQ(&orvik::label_pattern(), &orvik::selector_pattern());
}

}  // namespace
