/*
 * Tests check_submission in two ways: a table of forms with exact expected outcomes, and random
 * forms held to general rules. The table covers which field is refused, with which message, and
 * what an accepted form hands on. The random part does not predict the refusal; it checks that a
 * refusal names an existing field and has a message, and that accepted values obey the rules. Its
 * seed is fixed unless a running time is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "frontend/ui/forms/field.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/form_rules.h"

namespace orvik {
namespace {

void random_forms(std::uint32_t seed);

// Other members keep their defaults; the tests set choices and read_only on the returned field
// where they need them.
Field field(std::string key, std::string label, bool required = false) {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.required = required;
  return f;
}

TEST(FormRules, FirstFailingFieldDecides) {
  // The second label line must not show up in the message, which is expected to start with "Name:
  // ".
  Field name = field("name", "Name\nThe machine's name", true);
  Field port = field("port", "Host port");
  Field model = field("model", "Model");
  model.choices = {"pc", "q35"};
  // Its entry is empty in all rows of the table, so a row can only pass or reach its expected
  // refusal if read-only lifts the required rule.
  Field fixed = field("memory", "Memory", true);
  fixed.read_only = true;
  const std::vector<Field> fields = {name, port, model, fixed};
  // Entries follow the order name, port, model, memory; the index matters for model alone. The row
  // with an empty name and port "x" breaks two rules and expects the earlier field.
  struct Case {
    std::vector<FormEntry> entries;
    std::size_t field;   // the refused field; 99: accepted
    const char* message;
    bool to_top;
  } cases[] = {
      {{{-1, "vm"}, {-1, "0080"}, {1, ""}, {-1, ""}}, 99, "", false},
      {{{-1, " \t\n\v\f\r"}, {-1, "80"}, {0, ""}, {-1, ""}}, 0, "Name: Enter a value for this field.", false},
      {{{-1, ""}, {-1, "x"}, {0, ""}, {-1, ""}}, 0, "Name: Enter a value for this field.", false},
      {{{-1, "vm"}, {-1, "-1"}, {0, ""}, {-1, ""}}, 1, "Host port: Enter a whole number.", true},
      {{{-1, "vm"}, {-1, "8 0"}, {0, ""}, {-1, ""}}, 1, "Host port: Enter a whole number.", true},
      {{{-1, "vm"}, {-1, " "}, {0, ""}, {-1, ""}}, 1, "Host port: Enter a whole number.", true},
      {{{-1, "vm"}, {-1, "+1"}, {0, ""}, {-1, ""}}, 1, "Host port: Enter a whole number.", true},
      {{{-1, "vm"}, {-1, "1"}, {2, ""}, {-1, ""}}, 2, "Choose a value for every field.", false},
      {{{-1, "vm"}, {-1, "1"}, {-1, ""}, {-1, ""}}, 2, "Choose a value for every field.", false},
  };
  for (const auto& c : cases) {
    auto result = check_submission(fields, c.entries, false);
    if (c.field == 99) {
      ASSERT_TRUE(std::holds_alternative<FormValues>(result));
      const auto& values = std::get<FormValues>(result);
      // The text is handed on as typed, leading zeros included, and not converted to a number.
      EXPECT_EQ(values.at("port"), "0080");
      // Index 1 becomes the text of the second choice.
      EXPECT_EQ(values.at("model"), "q35");
      EXPECT_EQ(values.at("memory"), "") << "a required read-only field is not checked";
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<FormRefusal>(result)) << c.message;
    const auto& refusal = std::get<FormRefusal>(result);
    EXPECT_EQ(refusal.field, c.field);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_EQ(refusal.to_top, c.to_top);
  }
  // An optional number left empty is handed on empty; a required one asks
  // for a value.
  {
    auto result = check_submission(fields, {{-1, "vm"}, {-1, ""}, {0, ""}, {-1, ""}}, false);
    ASSERT_TRUE(std::holds_alternative<FormValues>(result));
    EXPECT_EQ(std::get<FormValues>(result).at("port"), "");
    Field cpus = field("cpus", "CPU count", true);
    // The required rule comes before the number rule, so the message asks for a value and not for
    // a whole number.
    result = check_submission({cpus}, {{-1, ""}}, false);
    ASSERT_TRUE(std::holds_alternative<FormRefusal>(result));
    EXPECT_EQ(std::get<FormRefusal>(result).message, "CPU count: Enter a value for this field.");
  }
  // A number key with choices or read-only is not a number field.
  Field slot = field("slot", "Slot");
  slot.choices = {"auto"};
  Field size = field("size", "Size");
  size.read_only = true;
  // Neither "auto" nor "big" is made of digits, yet both pass: the first is a choice, the second
  // is read-only.
  auto result = check_submission({slot, size}, {{0, ""}, {-1, "big"}}, false);
  ASSERT_TRUE(std::holds_alternative<FormValues>(result));
}

// Seeded random forms: the check never throws, and what it accepts obeys
// every rule. ORVIK_FORM_RULES_FUZZ_SECONDS=N keeps drawing new seeds for
// that long (a sanitizer run, say); the seed of a failure is printed.
TEST(FormRules, RandomFormsNeverBreakTheRules) {
  std::uint32_t seed = 20261229;
  // Left at the clock's epoch, this lies in the past, so without the variable the loop below runs
  // exactly once.
  std::chrono::steady_clock::time_point end{};
  if (const char* seconds = std::getenv("ORVIK_FORM_RULES_FUZZ_SECONDS")) {
    end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
    seed = std::random_device{}();
  }
  do {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // An ASSERT in there returns from that function alone; the loop condition has to ask for
    // failures itself.
    random_forms(seed);
    seed = std::random_device{}();
  } while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure());
}

void random_forms(std::uint32_t seed) {
  const char* keys[] = {"name", "port", "cpus", "memory", "path", "document", "slot", "x", ""};
  const char* texts[] = {"", " ", "\t", "0", "007", "-3", "12a", "abc", "\xE5\x9B\xBD", "1 2", "\n", "99999999999999"};
  std::mt19937 random(seed);
  // One generator runs through all 20000 forms of a seed, so a form late in the run is reached by
  // repeating the ones before it.
  for (int round = 0; round < 20000; ++round) {
    std::vector<Field> fields;
    std::vector<FormEntry> entries;
    const int n = static_cast<int>(random() % 6);
    for (int i = 0; i < n; ++i) {
      Field f = field(keys[random() % std::size(keys)], "Label " + std::to_string(i), random() % 2 == 0);
      f.read_only = random() % 4 == 0;
      // A size of 0 leaves a text field; otherwise the one or two choices share one text that is
      // not blank.
      if (random() % 3 == 0) f.choices.resize(random() % 3, "c" + std::to_string(i));
      fields.push_back(f);
      // Indexes run from -2 to 2, and 2 is past the end even of the longest list.
      entries.push_back({static_cast<int>(random() % 5) - 2, texts[random() % std::size(texts)]});
    }
    const bool read_only = random() % 8 == 0;
    auto result = check_submission(fields, entries, read_only);
    if (auto* refusal = std::get_if<FormRefusal>(&result)) {
      ASSERT_LT(refusal->field, fields.size());
      ASSERT_FALSE(refusal->message.empty());
      continue;
    }
    const auto& values = std::get<FormValues>(result);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // A repeated key keeps the last field's value.
      if (std::count_if(fields.begin(), fields.end(), [&](const Field& g) { return g.key == f.key; }) > 1) continue;
      const std::string& v = values.at(f.key);
      if (!f.choices.empty()) {
        ASSERT_GE(entries[i].choice, 0);
        continue;
      }
      // A read-only text field may hold anything, such as "abc" under a number key.
      if (f.read_only) continue;
      if (f.required && !read_only) ASSERT_NE(v.find_first_not_of(" \t\n\v\f\r"), std::string::npos);
      if (network_ui::numeric_key(f.key)) {
        if (f.required && !read_only) ASSERT_FALSE(v.empty());
        // An empty text passes here, as an optional number may.
        ASSERT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << v;
      }
    }
  }
}

}  // namespace
}  // namespace orvik
