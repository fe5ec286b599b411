// The argument reader of the network command: word counts, permitted and
// numeric options, and the shape checks of request documents.
#include <gtest/gtest.h>

#include "frontend/network/command.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace orvik::net {
namespace {

using testing_support::error_of;

struct Refusal {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::size_t count;
  std::set<std::string> permitted;
  const char* message;  // nullptr: accepted
};

TEST(NetworkCommandArguments, WordCountComesFirstThenOptionsInNameOrder) {
  const Refusal cases[] = {
      {{"network", "list"}, {}, 2, {}, nullptr},
      {{"network", "list", "x"}, {}, 2, {}, "Unexpected network command arguments"},
      {{"network"}, {}, 2, {}, "Unexpected network command arguments"},
      // A wrong count wins over a refused option.
      {{"network", "list", "x"}, {{"nic", "n"}}, 2, {}, "Unexpected network command arguments"},
      {{"network", "list"}, {{"root", "r"}, {"json", ""}, {"request-id", "q"}, {"timeout", "5"}}, 2, {}, nullptr},
      {{"network", "show", "vm"}, {{"nic", ""}}, 3, {"nic"}, nullptr},
      {{"network", "show", "vm"}, {{"rule", "a"}, {"nic", "b"}}, 3, {}, "Unexpected option --nic"},
      {{"network", "show", "vm"}, {{"rule", "a"}, {"nic", "b"}}, 3, {"nic"}, "Unexpected option --rule"},
  };
  for (const Refusal& c : cases) {
    const Command command{c.words, c.options, Json::Value()};
    if (!c.message) {
      command.arguments(c.count, c.permitted);
      continue;
    }
    const Error e = error_of([&] { command.arguments(c.count, c.permitted); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_STREQ(e.what(), c.message) << c.words.size();
    EXPECT_EQ(e.details, Json::Value(Json::objectValue));
  }
}

TEST(NetworkCommandArguments, NumbersAreOneToEighteenDigits) {
  const std::vector<std::string> words = {"network"};
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"0", 0}, {"007", 7}, {"999999999999999999", 999999999999999999ull}};
  for (const auto& [text, value] : accepted) {
    const std::map<std::string, std::string> options = {{"revision", text}};
    EXPECT_EQ((Command{words, options, Json::Value()}.number("revision")), value) << text;
  }
  for (const char* text : {"", "-1", "+1", " 1", "1 ", "1e3", "0x1", "1000000000000000000"}) {
    const std::map<std::string, std::string> options = {{"revision", text}};
    const Command command{words, options, Json::Value()};
    EXPECT_ORVIK_ERROR(command.number("revision"), "INVALID_ARGUMENT", "Expected --revision");
  }
  const std::map<std::string, std::string> none;
  EXPECT_ORVIK_ERROR((Command{words, none, Json::Value()}.number("epoch")), "INVALID_ARGUMENT", "Expected --epoch");
}

TEST(NetworkCommandArguments, WordsAndOptionValues) {
  const std::vector<std::string> words = {"network", "show"};
  const std::map<std::string, std::string> options = {{"nic", ""}};
  const Command command{words, options, Json::Value()};
  EXPECT_EQ(command.word(1), "show");
  EXPECT_ORVIK_ERROR(command.word(2), "INVALID_ARGUMENT", "Missing network command argument; use --help");
  EXPECT_TRUE(command.has("nic"));
  EXPECT_EQ(command.get("nic", "fallback"), "");
  EXPECT_EQ(command.get("rule", "fallback"), "fallback");
}

TEST(NetworkCommandArguments, DocumentShapeChecks) {
  struct Case {
    const char* document;
    const char* message;
  };
  const Case cases[] = {
      {R"([])", "Expected a JSON object"},
      {R"("text")", "Expected a JSON object"},
      {R"({"name": 1})", "Missing field: ipv4"},
      {R"({"ipv4": null})", "Missing field: name"},
      {R"({"ipv4": 1, "name": 1, "zeta": 1, "alpha": 1})", "Unknown field: alpha"},
      {R"({"ipv4": 1, "name": 1, "type": 1})", nullptr},
  };
  for (const Case& c : cases) {
    const Json::Value document = decode(c.document);
    if (!c.message) {
      keys(document, {"name", "ipv4"}, {"type"});
      continue;
    }
    EXPECT_ORVIK_ERROR(keys(document, {"name", "ipv4"}, {"type"}), "INVALID_ARGUMENT", c.message);
  }
  EXPECT_EQ(command_text(decode(R"({"rule_id": "fwd-1"})"), "rule_id"), "fwd-1");
  for (const char* document : {R"({})", R"({"rule_id": null})", R"({"rule_id": 5})", R"([])"}) {
    EXPECT_ORVIK_ERROR(command_text(decode(document), "rule_id"), "INVALID_ARGUMENT", "Expected string: rule_id");
  }
}

}  // namespace
}  // namespace orvik::net
