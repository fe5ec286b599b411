#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "frontend/ui/forms/field.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/form_rules.h"

namespace orvik {
namespace {

Field field(std::string key, std::string label, bool required = false) {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.required = required;
  return f;
}

TEST(FormRules, FirstFailingFieldDecides) {
  Field name = field("name", "Name\nThe machine's name", true);
  Field port = field("port", "Host port");
  Field model = field("model", "Model");
  model.choices = {"pc", "q35"};
  Field fixed = field("memory", "Memory", true);
  fixed.read_only = true;
  const std::vector<Field> fields = {name, port, model, fixed};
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
      {{{-1, "vm"}, {-1, "+1"}, {0, ""}, {-1, ""}}, 1, "Host port: Enter a whole number.", true},
      {{{-1, "vm"}, {-1, "1"}, {2, ""}, {-1, ""}}, 2, "Choose a value for every field.", false},
      {{{-1, "vm"}, {-1, "1"}, {-1, ""}, {-1, ""}}, 2, "Choose a value for every field.", false},
  };
  for (const auto& c : cases) {
    auto result = check_submission(fields, c.entries, false);
    if (c.field == 99) {
      ASSERT_TRUE(std::holds_alternative<FormValues>(result));
      const auto& values = std::get<FormValues>(result);
      EXPECT_EQ(values.at("port"), "0080");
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
  // An optional number left empty passes (a preset's value); a required one
  // is refused as blank.
  auto empty = check_submission(fields, {{-1, "vm"}, {-1, ""}, {0, ""}, {-1, ""}}, false);
  ASSERT_TRUE(std::holds_alternative<FormValues>(empty));
  EXPECT_EQ(std::get<FormValues>(empty).at("port"), "");
  Field cpus = field("cpus", "CPUs", true);
  auto blank = check_submission({cpus}, {{-1, ""}}, false);
  ASSERT_TRUE(std::holds_alternative<FormRefusal>(blank));
  EXPECT_EQ(std::get<FormRefusal>(blank).message, "CPUs: Enter a value for this field.");
  // A number key with choices or read-only is not a number field.
  Field slot = field("slot", "Slot");
  slot.choices = {"auto"};
  Field size = field("size", "Size");
  size.read_only = true;
  auto result = check_submission({slot, size}, {{0, ""}, {-1, "big"}}, false);
  ASSERT_TRUE(std::holds_alternative<FormValues>(result));
}

}  // namespace
}  // namespace orvik
