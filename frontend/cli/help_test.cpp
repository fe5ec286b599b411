/*
 * Tests the topic tables and markdown_help in process, against the manual embedded in the program.
 * Expected help texts are not copied out here: they are put together from the tables themselves,
 * as titled introduction, topic text, global section and closing lines, so the tests check how
 * markdown_help chooses and joins the parts. Separate tests pin the counts and keys of the tables,
 * the manual's outer shape and the words that name no topic.
 */
#include "frontend/cli/help.h"

#include <gtest/gtest.h>

#include "frontend/platform/error.h"

namespace orvik {
namespace {

using Words = std::vector<std::string>;

const char* const kClosing =
    "\nMore topics: `orvik --help` (complete manual), `orvik help results` (JSON and errors), "
    "`orvik help workflow` (complete workflow).\n";

// One topic's help opens with a title naming the topic, then the rest of
// the manual's introduction.
std::string intro_of(const std::string& topic) {
  const std::string& intro = cli_help_intro();
  EXPECT_EQ(intro.rfind("# orvik Complete Command-Line Manual\n", 0), 0u);
  return "# orvik help: " + topic + intro.substr(intro.find('\n'));
}

// Steps from line start to line start, so a prefix in the middle of a line is not counted.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, prefix.size(), prefix) == 0) ++count;
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return count;
}

// Returns the message of the Error thrown, or an empty string when the words name a topic; the
// last check of UnknownTopics uses the empty result as proof of success.
std::string help_error(const Words& words) {
  try {
    markdown_help(words);
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    return e.what();
  }
}

TEST(Help, TablesHoldEverySectionAndSubsection) {
  const auto& topics = cli_help_topics();
  // The 48 sections and their 103 command subsections make 151 keys, so a key used twice would
  // lower the count.
  EXPECT_EQ(topics.size(), 151u);
  EXPECT_EQ(count_lines_starting(cli_help_manual(), "## "), 48u);
  const std::set<std::string> groups = {"service", "preferences", "host",   "preset",  "config", "device",
                                        "media",   "storage",     "firmware", "network", "screen", "input",
                                        "control", "root",        "web",    "media-catalog", "record", "image",
                                        "node",    "cloud",       "request", "compatibility"};
  EXPECT_EQ(cli_help_groups(), groups);
  for (const char* key : {"overview", "global", "results", "workflow", "service delete", "network host inspect",
                          "network nic add", "network forward remove", "web password show", "cloud cache"}) {
    EXPECT_EQ(topics.count(key), 1u) << key;
  }
  // This heading has no separator, hence no key and no topic of its own.
  EXPECT_EQ(topics.count("Send special keys to the guest"), 0u);
  // With a single subsection, the section head plus that subsection is the whole section, so both
  // keys hold the same text.
  EXPECT_EQ(topics.at("host"), topics.at("host inspect"));
  EXPECT_EQ(topics.at("image"), topics.at("image export"));
}

TEST(Help, ManualShape) {
  const std::string& manual = cli_help_manual();
  EXPECT_EQ(manual.rfind("# orvik Complete Command-Line Manual\n", 0), 0u);
  EXPECT_EQ(manual.rfind(cli_help_intro(), 0), 0u);
  ASSERT_GE(manual.size(), 2u);
  EXPECT_EQ(manual.back(), '\n');
  EXPECT_NE(manual[manual.size() - 2], '\n');
  // Every section and command subsection carries its usage line.
  for (const auto& [key, text] : cli_help_topics()) {
    EXPECT_NE(text.find("Syntax: "), std::string::npos) << key;
  }
}

TEST(Help, WholeManualForEmptyWords) {
  EXPECT_EQ(markdown_help({}), cli_help_manual());
  EXPECT_EQ(markdown_help({"help"}), cli_help_manual());
}

TEST(Help, TopicWithGlobalAndClosingLine) {
  const auto& t = cli_help_topics();
  const std::string start = intro_of("start") + t.at("start") + t.at("global") + kClosing;
  EXPECT_EQ(markdown_help({"help", "start"}), start);
  EXPECT_EQ(markdown_help({"start"}), start);
  // start is not a group, so the second word is ignored instead of being joined to the key.
  EXPECT_EQ(markdown_help({"start", "vm1"}), start);
  EXPECT_EQ(markdown_help({"help", "create", "extra", "words"}),
            intro_of("create") + t.at("create") + t.at("global") + kClosing);
  // The global and overview topics do not get the global section appended.
  EXPECT_EQ(markdown_help({"global"}), intro_of("global") + t.at("global") + kClosing);
  EXPECT_EQ(markdown_help({"overview"}), intro_of("overview") + t.at("overview") + kClosing);
}

TEST(Help, SubsectionTopicIsSectionHeadAndOneSubsection) {
  const auto& t = cli_help_topics();
  const std::string& list = t.at("network list");
  EXPECT_EQ(list.rfind("## network \xE2\x80\x94 ", 0), 0u);
  EXPECT_NE(list.find("### network list \xE2\x80\x94 "), std::string::npos);
  EXPECT_EQ(list.find("### network create"), std::string::npos);
  EXPECT_EQ(count_lines_starting(list, "### "), 1u);
  EXPECT_EQ(markdown_help({"network", "list"}), intro_of("network list") + list + t.at("global") + kClosing);
  EXPECT_EQ(markdown_help({"network"}), intro_of("network") + t.at("network") + t.at("global") + kClosing);
}

TEST(Help, WebPassword) {
  const auto& t = cli_help_topics();
  const std::string both =
      intro_of("web password") + t.at("web password show") + t.at("web password reset") + t.at("global");
  EXPECT_EQ(markdown_help({"help", "web", "password"}), both);
  // Given as one argument, "web password" is no group key, and only a third word could extend it,
  // so "anything" is ignored.
  EXPECT_EQ(markdown_help({"web password", "anything"}), both);
  EXPECT_EQ(markdown_help({"web", "password", "show"}),
            intro_of("web password show") + t.at("web password show") + t.at("global") + kClosing);
}

TEST(Help, UnknownTopics) {
  struct Case {
    Words words;
    std::string topic;
  } cases[] = {
      {{"help", "bogus"}, "bogus"},
      {{"help", "help"}, "help"},
      {{"web", "password", "bogus"}, "web password bogus"},
      {{"network", "nic", "add"}, "network nic"},
      {{"config", "nope"}, "config nope"},
  };
  // The expected topic shows how many words were joined: "network nic add" as three words fails as
  // "network nic", while "web password bogus" keeps its third.
  for (const Case& c : cases) {
    EXPECT_EQ(help_error(c.words), "Unknown help topic: " + c.topic + "; use --help");
  }
  // A three-word key given as one word is found.
  EXPECT_EQ(help_error({"network nic add"}), "");
}

}  // namespace
}  // namespace orvik
